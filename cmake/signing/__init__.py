"""The signing step's parts: running the tools, the identity's checks, and
the judgement of each time-stamp server's answer."""
