from abc import abstractmethod
from typing import Any


class CallClass:
    """Base of the callable curve models: calling a model evaluates its ``forward``."""

    def __init__(self):
        pass

    def __call__(self, *args: Any, **kwds: Any) -> Any:
        return self.forward(*args, **kwds)

    @abstractmethod
    def forward(self, *args: Any, **kwds: Any) -> Any:
        pass
