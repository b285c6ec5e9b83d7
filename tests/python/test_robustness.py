"""Hostile arguments end in a Python exception, never in a crash or a wrong read."""

import pytest

import talvoris._core as c


class _Shrinks:
    """A number whose conversion empties the list holding it."""

    def __init__(self, owner):
        self.owner = owner

    def __float__(self):
        del self.owner[:]
        return 1.0


class _Regrows:
    """A number whose conversion swaps in a longer item array of the same list."""

    def __init__(self, owner):
        self.owner = owner

    def __float__(self):
        self.owner[:] = [2.0] * 1000
        return 1.0


def test_list_changed_by_an_item_conversion_is_refused():
    shrinking = []
    shrinking[:] = [_Shrinks(shrinking), 1.5, 2.5]
    with pytest.raises(ValueError, match="^sequence changed size during conversion$"):
        c.simplemodel_uncorrelated(shrinking, [50.0, 52.0, 1.0], [3.0, 7.0, 1.0])
    regrowing = []
    regrowing[:] = [_Regrows(regrowing), 1.5, 2.5]
    with pytest.raises(ValueError, match="^sequence changed size during conversion$"):
        c.simplemodel_uncorrelated([1.0, 2.0, 3.0], regrowing, [3.0, 7.0, 1.0])
