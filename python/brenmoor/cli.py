"""Command line: ``brenmoor run --host H --port P -m package.module.ROUTERS [--workers N]``."""
import argparse
import os
import sys

import uvicorn

from .app import create_app

# Worker processes rebuild the application from the table path found here.
_TABLE_ENV = "BRENMOOR_ROUTER_TABLE"


def _app_from_env():
    return create_app(os.environ[_TABLE_ENV])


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
    return parser


def main(argv=None):
    args = _parser().parse_args(argv)
    if args.workers < 1:
        _parser().error("--workers must be at least 1")
    if args.workers == 1:
        # Load the table before listening, so a broken table fails at once.
        app = create_app(args.module)
        uvicorn.run(app, host=args.host, port=args.port, log_level=args.log_level)
    else:
        os.environ[_TABLE_ENV] = args.module
        create_app(args.module)
        uvicorn.run("brenmoor.cli:_app_from_env", factory=True, host=args.host,
                    port=args.port, workers=args.workers, log_level=args.log_level)
    return 0


if __name__ == "__main__":
    sys.exit(main())
