"""Command line: ``brenmoor run --host H --port P -m package.module.ROUTERS [--workers N]``,
with the server's limits (upload size, request-head, body and keep-alive timeouts, open
connections, the graceful stop) as further options.

The module of the router table may define ``check_settings(report)``: it is called once the
options are read, before the server starts, and calls ``report`` with a message to stop the
start where a setting of the process (an environment variable, say) cannot serve its routes.
"""
import argparse
import importlib
import logging
import os
import sys

import uvicorn
from uvicorn.config import LOG_LEVELS

from .app import create_app
from .connections import (DEFAULT_BODY_TIMEOUT, DEFAULT_HEAD_TIMEOUT, DEFAULT_KEEP_ALIVE_TIMEOUT,
                          accept_batch, protocol_factory, raise_fd_limit)
from .limits import (FILE_BYTES_ENV, FILE_SECONDS_ENV, UPLOAD_LIMIT_ENV, parse_byte_count,
                     upload_limit_from_env)
from .memory import collect_less_often, keep_freed_memory
from .shutdown import CANCEL_GRACE, DEFAULT_GRACEFUL_TIMEOUT, Supervisor

# Worker processes rebuild the application from the settings found here.
_TABLE_ENV = "BRENMOOR_ROUTER_TABLE"
_GRACEFUL_ENV = "BRENMOOR_GRACEFUL_TIMEOUT"
_LOG_LEVEL_ENV = "BRENMOOR_LOG_LEVEL"


def _app_from_env():
    _serving_process(os.environ[_LOG_LEVEL_ENV])
    return create_app(os.environ[_TABLE_ENV],
                      graceful_timeout=float(os.environ[_GRACEFUL_ENV]))


def _serving_process(log_level):
    keep_freed_memory()
    collect_less_often()
    respect_log_level(log_level)


def respect_log_level(name):
    """Holds every logger of the process to the server's level where it is above INFO: the
    application's loggers write INFO lines (one per uploaded file) through handlers of
    their own, which the server's logging set-up does not reach."""
    level = LOG_LEVELS[name]
    if level > logging.INFO:
        logging.disable(level - 1)


def _positive(kind):
    def parse(text):
        value = kind(text)
        if not value > 0:
            raise argparse.ArgumentTypeError(f"must be positive, got {text}")
        return value
    return parse


def _byte_count(text):
    try:
        return parse_byte_count(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _parser():
    parser = argparse.ArgumentParser(prog="brenmoor", allow_abbrev=False)
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="serve a router table", allow_abbrev=False)
    run.add_argument("--host", default="127.0.0.1", help="address to listen on")
    run.add_argument("--port", type=int, default=8000, help="port to listen on")
    run.add_argument("-m", "--module", required=True,
                     help="dotted path of the router table, module then attribute")
    run.add_argument("--workers", type=int, default=1,
                     help="worker processes (each loads the table itself)")
    run.add_argument("--log-level", default="info",
                     choices=["critical", "error", "warning", "info", "debug", "trace"])
    run.add_argument("--max-upload-bytes", type=_byte_count,
                     default=None,
                     help=f"request bodies above this size get 413 (default: ${UPLOAD_LIMIT_ENV}, "
                          "else 1 GiB)")
    run.add_argument("--max-file-seconds", type=_positive(float), default=None,
                     help="seconds the decoding and analysis of one uploaded file may take; "
                          f"past them it gets a failure entry (default: ${FILE_SECONDS_ENV}, "
                          "else 60)")
    run.add_argument("--max-file-bytes", type=_positive(int), default=None,
                     help="bytes the decoded content of one uploaded file and the answer it "
                          "makes may take; past them it gets a failure entry (default: "
                          f"${FILE_BYTES_ENV}, else 1 GiB)")
    run.add_argument("--graceful-timeout", type=_positive(float), default=DEFAULT_GRACEFUL_TIMEOUT,
                     help="seconds running requests may take to finish after SIGTERM before "
                          f"they are cancelled and the server exits (default "
                          f"{DEFAULT_GRACEFUL_TIMEOUT:g})")
    add_connection_options(run)
    return parser


def add_connection_options(run):
    """The options of the connection guards (request-head, keep-alive and body timeouts,
    open connections), for any program served through ``connection_settings``."""
    run.add_argument("--head-timeout", type=_positive(float), default=DEFAULT_HEAD_TIMEOUT,
                     help="seconds a connection has to send a complete request head "
                          f"(default {DEFAULT_HEAD_TIMEOUT:g})")
    run.add_argument("--keep-alive-timeout", type=_positive(float),
                     default=DEFAULT_KEEP_ALIVE_TIMEOUT,
                     help="seconds an idle keep-alive connection stays open "
                          f"(default {DEFAULT_KEEP_ALIVE_TIMEOUT:g})")
    run.add_argument("--body-timeout", type=_positive(float), default=DEFAULT_BODY_TIMEOUT,
                     help="seconds a request body may bring no new bytes before it gets 408 "
                          f"(default {DEFAULT_BODY_TIMEOUT:g})")
    run.add_argument("--max-connections", type=_positive(int), default=None,
                     help="open connections per worker before new ones get 503 (default and "
                          "ceiling: the descriptor limit less a reserve)")


def connection_settings(parser, args) -> dict:
    """uvicorn's settings for the connection guards of ``add_connection_options``; raises
    the descriptor limit (inherited by worker processes) and stops through ``parser`` on
    timeouts that do not fit together."""
    if args.keep_alive_timeout >= args.head_timeout:
        # Idle connections must close by the keep-alive timeout, which clients can be told
        # of, not by the head timeout.
        parser.error("--keep-alive-timeout must be below --head-timeout")
    raise_fd_limit()
    return dict(timeout_keep_alive=args.keep_alive_timeout, backlog=accept_batch(),
                http=protocol_factory(args.head_timeout, args.max_connections,
                                      args.body_timeout))


def _check_table_settings(path, report):
    """Runs the ``check_settings`` of the router table's module, where it has one; a table
    that cannot be loaded fails where the application is built."""
    module_name = path.rpartition(".")[0]
    try:
        module = importlib.import_module(module_name)
    except ImportError:
        return
    check = getattr(module, "check_settings", None)
    if check is not None:
        check(report)


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.max_upload_bytes is None:
        try:
            args.max_upload_bytes = upload_limit_from_env()
        except ValueError as exc:
            parser.error(str(exc))
    # The analysis reads its per-file budgets from the environment, in every worker process;
    # a malformed setting there fails here, not at each file.
    for value, name, kind in ((args.max_file_seconds, FILE_SECONDS_ENV, float),
                              (args.max_file_bytes, FILE_BYTES_ENV, int)):
        if value is not None:
            os.environ[name] = str(value)
        elif os.environ.get(name, "").strip():
            try:
                _positive(kind)(os.environ[name])
            except (ValueError, argparse.ArgumentTypeError) as exc:
                parser.error(f"${name}: {exc}")
    _check_table_settings(args.module, parser.error)
    server = dict(host=args.host, port=args.port, log_level=args.log_level,
                  timeout_graceful_shutdown=args.graceful_timeout + CANCEL_GRACE,
                  **connection_settings(parser, args))
    if args.workers == 1:
        _serving_process(args.log_level)
        # Load the table before listening, so a broken table fails at once.
        app = create_app(args.module, args.max_upload_bytes, args.graceful_timeout)
        uvicorn.run(app, **server)
    else:
        os.environ[_TABLE_ENV] = args.module
        os.environ[UPLOAD_LIMIT_ENV] = str(args.max_upload_bytes)
        os.environ[_GRACEFUL_ENV] = repr(args.graceful_timeout)
        os.environ[_LOG_LEVEL_ENV] = args.log_level
        create_app(args.module)
        config = uvicorn.Config("brenmoor.cli:_app_from_env", factory=True,
                                workers=args.workers, **server)
        Supervisor(config, [config.bind_socket()], args.graceful_timeout).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
