"""PelquinCmd's release kit: the signing step of the release tree and the
verifier of a shipped program, sharing one reader of signatures and one
judge of certificates and time stamps."""
