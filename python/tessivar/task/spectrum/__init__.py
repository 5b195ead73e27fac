from .pipeline import SpectrumPeakPipeline
