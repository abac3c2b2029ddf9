"""Local speech engine: an OpenAI-style transcription server over sherpa-onnx."""
