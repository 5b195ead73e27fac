import numpy as np
from io import BytesIO
import json
import logging
import inspect
from typing import Awaitable, Callable, Dict, List

from brenmoor import UploadFile
from fastapi import HTTPException

from ._logs import stream_logger
from ._taskfile import decode_task_file

logger, handler, formatter = stream_logger(__name__)


async def process_pipeline(
    files: List[UploadFile],
    run_func: Callable[[np.ndarray], Awaitable[Dict]],
) -> List[Dict]:
    """通用文件处理管道"""
    caller = inspect.stack(0)[1].function
    logger.info(f"Called by function: {caller}")
    results = []
    for file in files:
        try:
            logger.info(f"Processing file: {file.filename}")
            content = await file.read()
            data = decode_task_file(content)
            record = await run_func(data)
            logger.info(f"results:{record}")
            text = json.dumps(
                record,
                ensure_ascii=False,
                allow_nan=False,
                indent=None,
                separators=(",", ":"),
            ).encode("utf-8")
            result = json.loads(text)
            result["status"] = "success"
            results.append(result)
            logger.info(f"Successfully processed file: {file.filename}")
        except Exception as exc:
            results.append({"status": "failed", "error": str(exc)})
    logger.info("Finished processing all files")
    return results
