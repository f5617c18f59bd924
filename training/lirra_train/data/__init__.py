"""Corpus, speech synthesis, augmentation, audio shards and the tokenizer."""
