from .pipeline import DragFitPipeline
