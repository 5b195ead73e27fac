from .pipeline import process_pipeline
