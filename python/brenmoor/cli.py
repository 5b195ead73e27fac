"""Command line: ``brenmoor run --host H --port P -m package.module.ROUTERS [--workers N]``,
with the server's limits (upload size, request-head, body, send and keep-alive timeouts, the
body and send rate floors, open connections, the graceful stop, the front servers trusted to
name a request's client) as further options.

The module of the router table may define ``OPTIONS``, a mapping of further options of
``brenmoor run`` (``"--max-file-seconds"``, say) to ``(environment variable, help text)``: the
value given to such an option is put in that variable, as given, for every server process.
It may also define ``check_settings(report)``: it is called once the options are read, before
the server starts, and calls ``report`` with a message to stop the start where a setting of the
process (such a variable, say) cannot serve its routes.
"""
import argparse
import importlib
import logging
import os
import sys

import uvicorn
from uvicorn.config import LOG_LEVELS, STARTUP_FAILURE

from .app import create_app
from .connections import (DEFAULT_BODY_TIMEOUT, DEFAULT_HEAD_TIMEOUT, DEFAULT_KEEP_ALIVE_TIMEOUT,
                          DEFAULT_MIN_BODY_RATE, DEFAULT_MIN_SEND_RATE, DEFAULT_SEND_TIMEOUT,
                          accept_batch, protocol_factory, raise_fd_limit)
from .limits import UPLOAD_LIMIT_ENV, parse_byte_count, upload_limit_from_env
from .memory import collect_less_often, keep_freed_memory
from .shutdown import CANCEL_GRACE, DEFAULT_GRACEFUL_TIMEOUT, Server, Supervisor

# Front servers trusted to name a request's client: loopback, where the keyed proxy stands
# in front of the service. Only the loopback address itself: clients on other loopback
# addresses (127.0.0.2, ...) are clients like any other.
DEFAULT_FORWARDED_ALLOW_IPS = "127.0.0.1,::1"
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


def _seconds(text):
    # A deadline of infinity or NaN would never fire: refused like the analysis's budgets.
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text!r}")
    return value


def _rate(text):
    value = float(text)
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a finite number of bytes per second, got {text}")
    return value


def _byte_count(text):
    try:
        return parse_byte_count(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _parser(table_options=None):
    """The command line; ``table_options`` is the ``OPTIONS`` of the router table's module."""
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
    run.add_argument("--graceful-timeout", type=_seconds, default=DEFAULT_GRACEFUL_TIMEOUT,
                     help="seconds running requests may take to finish after SIGTERM before "
                          f"they are cancelled and the server exits (default "
                          f"{DEFAULT_GRACEFUL_TIMEOUT:g})")
    run.add_argument("--forwarded-allow-ips", default=DEFAULT_FORWARDED_ALLOW_IPS,
                     metavar="ADDRESSES",
                     help="comma-separated addresses (or networks) of front servers that "
                          "append their caller's address to X-Forwarded-For: a request from "
                          "one has as its client the last address there that no such server "
                          "wrote; '' for none, '*' for every caller (any client then names "
                          f"itself) (default {DEFAULT_FORWARDED_ALLOW_IPS}: loopback, where "
                          "the keyed proxy runs beside the service)")
    for option, (name, help_text) in (table_options or {}).items():
        run.add_argument(option, dest=name, default=None, metavar="VALUE", help=help_text)
    add_connection_options(run)
    return parser


def add_connection_options(run):
    """The options of the connection guards (request-head, keep-alive, body and send timeouts,
    the body and send rate floors, open connections), for any program served through
    ``connection_settings``."""
    run.add_argument("--head-timeout", type=_seconds, default=DEFAULT_HEAD_TIMEOUT,
                     help="seconds a connection has to send a complete request head "
                          f"(default {DEFAULT_HEAD_TIMEOUT:g})")
    run.add_argument("--keep-alive-timeout", type=_seconds,
                     default=DEFAULT_KEEP_ALIVE_TIMEOUT,
                     help="seconds an idle keep-alive connection stays open "
                          f"(default {DEFAULT_KEEP_ALIVE_TIMEOUT:g})")
    run.add_argument("--body-timeout", type=_seconds, default=DEFAULT_BODY_TIMEOUT,
                     help="seconds a request body may bring no new bytes before it gets 408 "
                          f"(default {DEFAULT_BODY_TIMEOUT:g})")
    run.add_argument("--min-body-rate", type=_rate, default=DEFAULT_MIN_BODY_RATE,
                     help="bytes per second a request body must bring on average over each "
                          "body timeout from its start, else it gets 408; 0 for no floor "
                          f"(default {DEFAULT_MIN_BODY_RATE:g})")
    run.add_argument("--send-timeout", type=_seconds, default=DEFAULT_SEND_TIMEOUT,
                     help="seconds of each stretch over which a client must take an answer that "
                          "waits for it at the send rate floor, else its connection is closed "
                          f"(default {DEFAULT_SEND_TIMEOUT:g})")
    run.add_argument("--min-send-rate", type=_rate, default=DEFAULT_MIN_SEND_RATE,
                     help="bytes per second a client must take of an answer that waits for it, "
                          "on average over each send timeout; 0 for no floor but a byte per "
                          f"send timeout (default {DEFAULT_MIN_SEND_RATE:g})")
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
                                      args.body_timeout, args.min_body_rate,
                                      args.send_timeout, args.min_send_rate))


def _table_module(argv):
    """The module of the router table named in ``argv``, or None where none is named or it
    cannot be loaded (a table that cannot be loaded fails where the application is built)."""
    finder = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
    finder.add_argument("-m", "--module")
    path = finder.parse_known_args(argv)[0].module
    if not path:
        return None
    try:
        return importlib.import_module(path.rpartition(".")[0])
    except ImportError:
        return None


def _check_table_settings(module, report):
    """Runs the ``check_settings`` of the router table's module, where it has one."""
    check = getattr(module, "check_settings", None)
    if check is not None:
        check(report)


def _serve(config):
    """Serves in this process, as ``uvicorn.run`` does, with the stop of ``Server``."""
    server = Server(config)
    try:
        server.run()
    except KeyboardInterrupt:
        pass
    if not server.started:
        sys.exit(STARTUP_FAILURE)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    module = _table_module(argv[1:] if argv[:1] == ["run"] else [])
    table_options = getattr(module, "OPTIONS", None) or {}
    parser = _parser(table_options)
    args = parser.parse_args(argv)
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.max_upload_bytes is None:
        try:
            args.max_upload_bytes = upload_limit_from_env()
        except ValueError as exc:
            parser.error(str(exc))
    # The routes read these settings from the environment, in every worker process; the
    # table's own check judges them here, so a malformed one fails the start, not each file.
    for name, _ in table_options.values():
        value = getattr(args, name)
        if value is not None:
            os.environ[name] = value
    _check_table_settings(module, parser.error)
    # A request's client is the address it comes from, unless that is a trusted front
    # server: then the last address of X-Forwarded-For that no trusted server wrote, so
    # that a share per client never rests on what a client wrote there.
    trusted = args.forwarded_allow_ips.strip()
    server = dict(host=args.host, port=args.port, log_level=args.log_level,
                  proxy_headers=bool(trusted), forwarded_allow_ips=trusted or None,
                  timeout_graceful_shutdown=args.graceful_timeout + CANCEL_GRACE,
                  **connection_settings(parser, args))
    if args.workers == 1:
        _serving_process(args.log_level)
        # Load the table before listening, so a broken table fails at once.
        app = create_app(args.module, args.max_upload_bytes, args.graceful_timeout)
        _serve(uvicorn.Config(app, **server))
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
