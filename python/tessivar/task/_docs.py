"""The documentation the task pipelines' ``run`` methods share, filled in per pipeline."""

import textwrap


def _block(text, indent):
    return textwrap.indent(textwrap.dedent(text).strip(), indent)


def run_doc(summary, record, returns, raises=None):
    """The docstring of a ``run(data, single=False, *args, **kwargs)``: ``record`` lists the
    items of each qubit's entry of "image", in order, with their shapes; ``returns`` (and
    ``raises``, if any) are the bodies of those sections."""
    doc = f"""{summary}

Parameters
----------
data : ndarray
    The decoded file: the one-element object array holding the mapping whose
    "image" maps each qubit name to its record, a list or tuple read by position
    (items after these are ignored):

{_block(record, "    ")}
single : bool, optional
    Answer for the file's first qubit only.
*args, **kwargs
    Accepted and ignored.

Returns
-------
dict
{_block(returns, "    ")}
"""
    if raises is not None:
        doc += f"""
Raises
------
{textwrap.dedent(raises).strip()}
"""
    return doc
