from .pipeline import RabiFitPipeline
