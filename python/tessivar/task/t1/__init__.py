from .pipeline import T1FitPipeline
