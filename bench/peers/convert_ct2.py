"""Converts openai/whisper-tiny (from the Hugging Face cache) to a CTranslate2
int8 model for faster-whisper. The installed transformers predates the `dtype`
argument that ctranslate2's converter passes, so it is renamed here."""
import sys

from ctranslate2.converters import TransformersConverter


class Converter(TransformersConverter):
    def load_model(self, model_class, model_name_or_path, **kwargs):
        try:
            return model_class.from_pretrained(model_name_or_path, **kwargs)
        except TypeError as e:
            if "dtype" not in str(e):
                raise
            kwargs["torch_dtype"] = kwargs.pop("dtype", None)
            return model_class.from_pretrained(model_name_or_path, **kwargs)


def main(model, output_dir):
    Converter(model, copy_files=["tokenizer.json", "preprocessor_config.json"]).convert(
        output_dir, quantization="int8", force=True)
    print(output_dir)


if __name__ == "__main__":
    main(*sys.argv[1:3])
