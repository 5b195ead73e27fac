"""An uploaded file's bytes, without a copy of a large file in memory.

Starlette keeps a file part of up to 1 MiB in memory and spools a larger one to a temporary
file as it arrives. Reading that file whole would hold all of it in the process's memory at
once, however early its reader refuses it. A spooled file is mapped for reading instead: its
pages come from the page cache as the reader reaches them, and are the system's to drop again.
The reader unmaps it as soon as it is done with it (``release``): a mapping of the spooled file
holds a descriptor, and the file's disk space, until it is unmapped.
"""
import io
import mmap
import os

from starlette.datastructures import UploadFile


async def upload_content(file):
    """The bytes of ``file`` (an ``UploadFile``): bytes for a file kept in memory, a read-only
    ``mmap.mmap`` of a file spooled to disk. The mapping stays valid after the upload's file is
    closed, and is unmapped by ``release`` or when its last reference goes."""
    if isinstance(file, UploadFile) and not file._in_memory:
        mapped = _mapped(file.file)
        if mapped is not None:
            return mapped
    return await file.read()


def _mapped(spooled):
    """A read-only map of the whole file behind ``spooled`` (b"" for an empty one), or None
    where it has no regular file to map."""
    try:
        spooled.flush()
        fd = spooled.fileno()
        if os.fstat(fd).st_size == 0:
            return b""  # an empty file cannot be mapped
        return mmap.mmap(fd, 0, access=mmap.ACCESS_READ)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        return None


def release(content):
    """Unmaps ``content`` where it is a mapping from ``upload_content`` that no view holds any
    more (a mapping still viewed goes with its last reference); anything else is left as it
    is."""
    if isinstance(content, mmap.mmap):
        try:
            content.close()
        except BufferError:
            pass
