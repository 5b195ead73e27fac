"""The logger set-up shared by the file loop and the task routes."""

import logging

FORMAT = "%(asctime)s - %(name)s - %(levelname)s - [%(funcName)s] - %(message)s"


def stream_logger(name):
    """``(logger, handler, formatter)``: the logger `name` writing INFO and above to stderr in
    FORMAT through its own handler, not passing records on to the root logger."""
    logger = logging.getLogger(name)
    handler = logging.StreamHandler()
    formatter = logging.Formatter(FORMAT)
    handler.setFormatter(formatter)
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False
    return logger, handler, formatter
