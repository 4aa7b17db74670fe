"""A stand-in for the operator's backend, for the agent's tests.

Sections: ca (test certificate authority), state (what the backend knows and
records), api (the agent-facing HTTPS endpoints), control (the test-facing
interface). A signaling service can be added as one more section beside api.
"""
