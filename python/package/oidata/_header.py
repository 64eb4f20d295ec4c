"""FITS headers as ordered mappings over the model's cards."""

import collections.abc

__all__ = ["Header", "Card"]

# Commentary keywords: no value, the card's text is what they hold.
_COMMENTARY = ("COMMENT", "HISTORY", "")

Card = collections.namedtuple("Card", "keyword value comment")
Card.__doc__ = """One header card: keyword, value and comment (None when absent).
For COMMENT, HISTORY and blank keywords the value is the card's text."""


class Header(collections.abc.MutableMapping):
    """The header of an HDU: a mapping from keyword to value, in card order.

    Keywords are looked up with case not counting; HIERARCH keywords go by
    what follows HIERARCH (``h['ESO DET DIT']``, ``h['HIERARCH ESO DET DIT']``).
    Values are str (unquoted, trailing blanks removed, CONTINUE cards joined),
    int, float, complex, bool, or None for an undefined value. Where a keyword
    has several cards the first one counts, except COMMENT, HISTORY and the
    blank keyword, whose value is the list of their texts. ``cards`` gives
    every card, ``comments[key]`` a card's comment.

    Assigning sets the first card's value (or appends a card), keeping its
    comment; ``h.set(key, value, comment)`` sets both. The cards that
    describe a table's layout (NAXISn, TFORMn, TTYPEn, ...) follow the columns
    and cannot be set. Deleting removes every card of the keyword.
    """

    def __init__(self, hdu, owner):
        self._hdu = hdu
        self._owner = owner  # keeps the file open while the header is used
        self._cards = None
        self._index = None

    def _load(self):
        if self._cards is None:
            # The library's card grammar reads them (CONTINUE cards joined).
            self._cards = [Card(*c) for c in self._hdu.parsed_cards()]
            index = {}
            for i, card in enumerate(self._cards):
                if card.keyword in _COMMENTARY:
                    index.setdefault(card.keyword, []).append(i)
                else:
                    index.setdefault(card.keyword, i)
            self._index = index
        return self._index

    @staticmethod
    def _key(keyword):
        if not isinstance(keyword, str):
            raise TypeError("header keywords are str, not %s" % type(keyword).__name__)
        key = keyword.strip().upper()
        if key.startswith("HIERARCH "):
            key = key[9:].strip()
        return key

    @property
    def cards(self):
        """Every card in order, as Card(keyword, value, comment) tuples."""
        self._load()
        return list(self._cards)

    @property
    def comments(self):
        """A mapping from keyword to the comment of its first card."""
        index = self._load()
        cards = self._cards
        return {k: (cards[i].comment if isinstance(i, int) else None)
                for k, i in index.items()}

    def __getitem__(self, keyword):
        index = self._load()
        at = index.get(self._key(keyword))
        if at is None:
            raise KeyError(keyword)
        if isinstance(at, list):
            return [self._cards[i].value for i in at]
        return self._cards[at].value

    def __contains__(self, keyword):
        return isinstance(keyword, str) and self._key(keyword) in self._load()

    def __iter__(self):
        return iter(list(self._load()))

    def __len__(self):
        return len(self._load())

    def set(self, keyword, value, comment=None):
        """Sets a keyword's value (bool, int, float or str) and, unless
        comment is None, its comment. ValueError where the model refuses."""
        key = self._key(keyword)
        if key in _COMMENTARY or key == "CONTINUE":
            raise ValueError("%s cards hold no value to set" % (key or "blank"))
        if isinstance(value, str) and not value.isascii():
            raise ValueError("header strings are ASCII")
        if (isinstance(value, int) and not isinstance(value, bool)
                and not -2**63 <= value < 2**63):
            raise OverflowError("%d does not fit a 64-bit header integer" % value)
        from . import _model
        try:
            self._hdu.set_key(key, value, comment)
        except _model.Error as e:
            raise ValueError("cannot set %s: %s" % (key, e.args[1])) from None
        finally:
            self._cards = None

    def __setitem__(self, keyword, value):
        self.set(keyword, value)

    def __delitem__(self, keyword):
        key = self._key(keyword)
        if key not in self._load():
            raise KeyError(keyword)
        if self._hdu.is_layout(key):
            raise ValueError("%s describes the HDU's layout and cannot be removed" % key)
        self._hdu.remove_key(key)
        self._cards = None

    def tostring(self):
        """The cards as written, one 80-character line each."""
        return "\n".join(self._hdu.cards())

    def __repr__(self):
        return "\n".join(c.rstrip() for c in self._hdu.cards())
