import pytest

import vorl_daveda as hg

RULES = ["Do no harm", "Respect privacy"]


@pytest.fixture
def genome():
    """A sealed genome with the two usual rules."""
    g = hg.SealedDaveda(RULES)
    g.seal()
    return g
