"""Keyword names that are str subclasses with a hash and an equality of their
own: a dict finds a parameter by them as their __hash__ and __eq__ say, while
their text is what the walk over the leftover keywords compares."""


class Stranger(str):
    """Spelled as a parameter and hashed as str, but equal to nothing."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


class Alias(str):
    """Spelled otherwise, but hashes and compares as the text `target` does."""

    def __new__(cls, text, target):
        self = super().__new__(cls, text)
        self.target = target
        return self

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        return isinstance(other, str) and str.__eq__(self.target, other)


class LooksAlike(Alias):
    """Compares equal to `target` but hashes as its own text, so a dict never asks."""

    __hash__ = str.__hash__


class Shifty(str):
    """Equal to anything, and hashed as each of `hashed_as` in turn, one text
    per hash taken: a dict lookup finds it under a different name each time.
    keywords() makes the dict and starts the turns afresh, so that the first
    lookup after it is made is the first of them."""

    def __new__(cls, text, hashed_as):
        self = super().__new__(cls, text)
        self.hashed_as = hashed_as
        self.turn = 0
        return self

    def __hash__(self):
        text = self.hashed_as[self.turn % len(self.hashed_as)]
        self.turn += 1
        return hash(text)

    def __eq__(self, other):
        return True

    def keywords(self, value, **others):
        made = {self: value}
        made.update(others)
        self.turn = 0
        return made
