from .pipeline import SharpPeakDetectPipeline
