from .pipeline import FirstPeakDetectPipeline
