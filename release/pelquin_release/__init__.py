"""The release kit: the signing step, the verifier, the pinned build root."""
