from abc import abstractmethod

from tessivar import process_pipeline
from tessivar.pipeline import off_loop
import asyncio


class BaseAnalysis:
    """Base of the task pipelines: ``run`` takes the decoded content of one file."""

    def __init__(self):
        super().__init__()

    def forward(self, *args, **kwargs):
        return self.run(*args, **kwargs)

    @abstractmethod
    def run(self, *args, **kwargs):
        pass

    @off_loop
    async def async_run(self, *args, **kwargs):
        return self.run(*args, **kwargs)

    def debug(self, file_list=[], params={}, *args, **kwargs):
        """Runs this pipeline on local ``.npy`` files through the service's file loop.

        Returns the entries the service would answer under "results". ``params`` are
        not uploads and are not fed to the loop; settings belong in the constructor.
        """
        from .debug_utils import get_debug_input

        inputs = get_debug_input(file_list=file_list, params=params)
        loop_run = process_pipeline(inputs, self.async_run)
        try:
            return asyncio.run(loop_run)
        finally:
            # Closing is a no-op after a run; it ends the coroutine quietly when an
            # already running event loop refused to run it.
            loop_run.close()
            for upload in inputs:
                upload.file.close()
