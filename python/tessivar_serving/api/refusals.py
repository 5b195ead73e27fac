"""Task routes whose refused requests are answered as a busy server answers.

The file loop refuses a request it has no place for with the analysis library's own error
(``AdmissionRefused``): the routes answer it with 503, the error's text as the JSON
``detail`` and its delay as ``Retry-After``, for the client to send the request again then.
"""
from brenmoor.routing import APIRoute
from fastapi.responses import JSONResponse

from tessivar.pipeline import AdmissionRefused


def refused(exc):
    """The answer to a request refused with ``exc`` (an ``AdmissionRefused``)."""
    return JSONResponse({"detail": str(exc)}, status_code=503,
                        headers={"Retry-After": str(exc.retry_after)})


class TaskRoute(APIRoute):
    """The framework's route, answering a refused request with 503 and Retry-After."""

    def get_route_handler(self):
        handler = super().get_route_handler()

        async def answer(request):
            try:
                return await handler(request)
            except AdmissionRefused as exc:
                return refused(exc)

        return answer
