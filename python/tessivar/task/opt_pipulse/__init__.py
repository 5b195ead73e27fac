from .pipeline import CommonPeakDetectPipeline
