"""The engine's decoding rule, in the reference: the language from the prompt
position, then a beam search of width 5 over the text tokens that stops
hypotheses at the end token, at a repetition loop or at the position limit and
keeps the finished hypothesis with the best length-normalised score (no keyword
biasing). Figures scored this way are what the engine would transcribe."""
import torch

BEAM = 5
CANDIDATES = 6  # per hypothesis and step


def loop_length(tokens) -> int:
    """Kept length when the last 4p tokens are four copies of one p-token unit
    (p = 1..8, the first match decides), else -1."""
    n = len(tokens)
    for p in range(1, 9):
        if n >= 4 * p and all(tokens[k - p] == tokens[k] for k in range(n - 3 * p, n)):
            return n - 3 * p
    return -1


def beam_search(step, first_language_id, start_id, end_id, limit, language=None, beam=BEAM, drop_loops=False):
    """step(list of input token lists) -> logits (k, V) of each list's last position.
    limit: a hypothesis holding this many tokens finishes as it is.
    drop_loops: a hypothesis that falls into a repetition loop dies instead of finishing.
    Not the engine's rule: it measures what loop finishes cost, since their repeats, each
    nearly certain, lift their score per token above that of a complete hypothesis.
    Returns (language index, token ids of the chosen hypothesis)."""
    prompt = step([[start_id]])[0]
    lang = int(torch.argmax(prompt[first_language_id:])) if language is None else language
    beam_now = [([], 0.0)]
    finished, best, result = 0, -1e30, []
    while beam_now:
        logits = step([[start_id, first_language_id + lang] + toks for toks, _ in beam_now])
        text = logits[:, :first_language_id].float()
        lse = torch.logsumexp(text, -1)
        top = torch.topk(text, min(CANDIDATES, first_language_id), -1)
        candidates = []
        for h, (_, score) in enumerate(beam_now):
            for value, token in zip(top.values[h].tolist(), top.indices[h].tolist()):
                candidates.append((score + value - float(lse[h]), h, token))
        candidates.sort(key=lambda c: -c[0])
        new_beam = []
        for score, h, token in candidates:
            if len(new_beam) == beam:
                break
            tokens = list(beam_now[h][0])
            if token == end_id:
                kept, n = tokens, len(tokens)
            else:
                tokens.append(token)
                cut = loop_length(tokens)
                if cut >= 0 and drop_loops:
                    continue
                if cut >= 0:
                    kept, n = tokens[:cut], len(tokens)
                elif len(tokens) >= limit:
                    kept, n = tokens, len(tokens)
                else:
                    new_beam.append((tokens, score))
                    continue
            if finished < beam:
                normalised = score / max(n, 1)
                if normalised > best:
                    best, result = normalised, kept
                finished += 1
        if finished >= beam:
            break
        beam_now = new_beam
    return lang, result


class CachedSteps:
    """The beam's `step` through the decoder's self-attention caches: each input
    list extends a list of the previous call by one token, so only its last
    position is computed."""

    def __init__(self, model, lengths, cross, past):
        self.model, self.lengths, self.cross, self.past = model, lengths, cross, past
        self.rows = {(): 0}

    def __call__(self, inputs):
        k = len(inputs)
        parents = torch.tensor([self.rows[tuple(toks[:-1])] for toks in inputs])
        past = [cache.select(parents) for cache in self.past]
        cross = [(key.expand(k, *key.shape[1:]), value.expand(k, *value.shape[1:])) for key, value in self.cross]
        logits = self.model.decoder.step(torch.tensor(inputs), self.model.embedding, self.lengths.expand(k), cross, past)
        self.past = past
        self.rows = {tuple(toks): i for i, toks in enumerate(inputs)}
        return logits


@torch.no_grad()
def decode_clip(model, feats, start_id, end_id, language=None, beam=BEAM, limit=None, cached=True, drop_loops=False):
    """Beam search of one clip's features (T, F) through the reference network
    (through self-attention caches unless the model has a feature that needs the
    whole token history, or `cached` is off)."""
    cfg = model.cfg
    frames = torch.tensor([feats.shape[0]])
    enc, lengths = model.encoder(feats[None], frames)
    cross = model.decoder.cross_memories(enc)
    limit = min(limit or cfg.max_positions, cfg.max_positions) - 1

    def step(inputs):
        k = len(inputs)
        tokens = torch.tensor(inputs, dtype=torch.long)
        expanded = [(key.expand(k, *key.shape[1:]), value.expand(k, *value.shape[1:])) for key, value in cross]
        logits = model.decoder(tokens, model.embedding, enc.expand(k, -1, -1), lengths.expand(k), cross=expanded)
        return logits[:, -1]

    past = model.decoder.start_cache() if cached else None
    if past is not None:
        step = CachedSteps(model, lengths, cross, past)
    return beam_search(step, cfg.first_language_id, start_id, end_id, limit, language, beam, drop_loops)
