import os

from starlette.datastructures import UploadFile


def file_request(file_path_list):
    """One local upload object per path ending in ".npy", in list order.

    If opening one fails, the files already opened are closed before the error
    goes on.
    """
    uploads = []
    try:
        for path in file_path_list:
            if path.endswith(".npy"):
                uploads.append(
                    UploadFile(
                        filename=os.path.basename(path),
                        file=open(path, "rb"),
                        headers={"content_type": "application/octet-stream"},
                    )
                )
    except BaseException:
        for upload in uploads:
            upload.file.close()
        raise
    return uploads


def get_debug_input(file_list: list, params: dict):
    # Only files become loop entries: a params item has no file name and no
    # content, so feeding it to the loop would only add a spurious failure entry.
    return file_request(file_list)
