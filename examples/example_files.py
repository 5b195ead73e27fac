"""What the plot examples share: writing a measurement file in the upload format and
analysing it locally through the service's own file loop."""

import logging

import numpy as np


def save_task_file(path, image):
    """Write ``{"image": image}`` as the measurement client does: one mapping saved with
    ``np.save`` as a zero-dimensional object array."""
    np.save(path, np.array({"image": image}, dtype=object), allow_pickle=True)
    return str(path)


def analyse(pipeline, path):
    """The result entry of one file, as the task service would answer it (strict JSON)."""
    (entry,) = pipeline.debug([str(path)])
    if entry["status"] != "success":
        raise RuntimeError(f"{path}: {entry['error']}")
    return entry


def quiet_file_loop():
    """The file loop logs every result record in full; scripts keep their output short."""
    import tessivar.pipeline

    tessivar.pipeline.logger.setLevel(logging.WARNING)
