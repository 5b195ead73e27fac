"""The documentation the task pipelines' ``run`` methods share, filled in per pipeline."""

import textwrap


def run_doc(summary, record, returns, raises=None):
    """The docstring of a ``run(data, single=False, *args, **kwargs)``: ``record`` names
    what each qubit's entry of "image" holds; ``returns`` (and ``raises``, if any) are the
    bodies of those sections."""
    doc = f"""{summary}

Parameters
----------
data : ndarray
    The decoded file: the one-element object array holding the mapping whose
    "image" maps each qubit name to its {record}.
single : bool, optional
    Answer for the file's first qubit only.
*args, **kwargs
    Accepted and ignored.

Returns
-------
dict
{textwrap.indent(textwrap.dedent(returns).strip(), "    ")}
"""
    if raises is not None:
        doc += f"""
Raises
------
{textwrap.dedent(raises).strip()}
"""
    return doc
