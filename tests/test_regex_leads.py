"""Regular-expression tests answered from a pattern's text.

Where a pattern is in re's cache, the module may tell from the pattern's
text alone that a flag cannot match it whole, and answer without running
the matcher: from the flag's first characters (not ones the pattern allows
there), or, for a pattern of literals, sets, groups, alternation and the
quantifiers *, + and ?, from the flag read through the pattern's automaton.  Each
case below primes re's cache, so that this route is taken, and holds delete
and replace against re.fullmatch itself.  The table holds the readings that
a wrong lead would get wrong: alternations, sets read as the parser reads
them, escapes, quantifiers, groups, comments, characters of every width; the
property test draws patterns from the same pieces.
"""

import re
import warnings

import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

from scheme.actionhandler import ActionHandler


def compiled(pattern):
    """The pattern compiled (and so in re's cache), or None where it does
    not compile."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            re.fullmatch(pattern, "")
        except (re.error, OverflowError, RecursionError):
            return None
    return pattern


# Flags of which one, matched by no pattern, comes first in the second run
# of each check: every pattern has then been tested in the call, and the
# flags after it are tested against all of the patterns at once.
NO_MATCH = ["\n\x00\n", "", "\x00", "\U0010ffff\n"]


def check(patterns, flags):
    for p in patterns:
        assert compiled(p) is not None, p
    run(patterns, flags)
    first = next((f for f in NO_MATCH if not any(re.fullmatch(p, f) for p in patterns)), None)
    if first is not None:
        run(patterns * 2 if len(patterns) == 1 else patterns, [first, *flags, *flags])


def run(patterns, flags):
    want = [f for f in flags if not any(re.fullmatch(p, f) for p in patterns)]
    assert ActionHandler.delete(list(patterns), list(flags), True) == want
    rules = [{"pattern": p, "replacement": [f"<{j}>"], "regex": True}
             for j, p in enumerate(patterns)]
    want = []
    for f in flags:
        hit = next((j for j, p in enumerate(patterns) if re.fullmatch(p, f)), None)
        want.append(f if hit is None else f"<{hit}>")
    assert ActionHandler.replace(rules, list(flags)) == want


# (patterns, flags that each read of a lead could get wrong)
CASES = {
    "alternation at the top level": (["-a|-b"], ["-a", "-b", "-c"]),
    "alternation after a prefix": (["-fx|-Wy"], ["-fx", "-Wy", "-fy"]),
    "alternation in a group": (["-f(a|b)c"], ["-fac", "-fbc", "-fcc", "-Wac"]),
    "escaped bar": ([r"-a\|b"], ["-a|b", "-b", "-a"]),
    "bar in a set": (["-a[|]b"], ["-a|b", "-ab"]),
    "inline comment hiding a bar": (["-f(?#(|)x"], ["-f", "x", "-fx"]),
    "comment with a bar": (["-f(?#a|b)x"], ["-fx", "b)x", "-f"]),
    "verbose group": (["-f(?x: a | b )"], ["-fa", "-fb", "-f a"]),
    "verbose comment": (["-f(?x:a#(\n)|-W"], ["-fa", "-W", "-f"]),
    "bracket first in a set": (["-[]a]x"], ["-]x", "-ax", "-bx"]),
    "bracket first in a negated set": (["-[^]a]x"], ["-]x", "-ax", "-bx", "-\nx"]),
    "range": (["-[b-d]"], ["-a", "-b", "-d", "-e"]),
    "dash first and last": (["-[-a]", "-[b-]"], ["--", "-a", "-b", "-c"]),
    "escaped members": ([r"-[\]\-\\]"], ["-]", "--", "-\\", "-a"]),
    "escaped range end": ([r"-[!-\]]"], ["-!", "-]", "-A", "-^"]),
    "class in a set": ([r"-[\d]"], ["-1", "-a"]),
    "negated set": (["-[^a-c]z"], ["-az", "-dz", "-\u0100z", "-z"]),
    "nested-looking set": (["-[[a]]"], ["-[]", "-a]", "-[", "-a"]),
    "escaped punctuation": ([r"\-\.x"], ["-.x", "-ax", "..x"]),
    "escaped letters and digits": ([r"-\w", r"(a)-\1", r"\d-"], ["-a", "a-a", "1-", "--"]),
    "dot": (["-.x"], ["-ax", "-\u0100x", "-x"]),
    "quantifier after a literal": (["-fo?x", "-go*", "-h+", "-i{2}j"], ["-fx", "-fox", "-g", "-goo", "-hh", "-iij", "-ij"]),
    "literal braces": (["-{x}", "-x{,"], ["-{x}", "-x{,", "-x"]),
    "quantifier after a set": (["-[ab]?c", "-[ab]*"], ["-c", "-ac", "-", "-abab"]),
    "quantifier after an escape": ([r"-\.?a"], ["-a", "-.a"]),
    "anchors": (["^-a$", r"\A-b\Z"], ["-a", "-b", "-c"]),
    "lookahead first": (["(?=-a)-.", "(?!-b)-."], ["-a", "-b", "-c"]),
    "scoped flags": (["-(?i:a)x", "(?i)-B"], ["-Ax", "-ax", "-b", "-B"]),
    "wide characters": (["-\u00e9\u0100\U0001f600x"], ["-\u00e9\u0100\U0001f600x", "-e\u0100\U0001f600x", "-\u00e9\u0101\U0001f600x", "-\u00e9"]),
    "wide range": (["-[\u00fe-\u0101]"], ["-\u00fe", "-\u00ff", "-\u0100", "-\u0101", "-\u0102", "-a"]),
    "empty and short flags": (["-ab", "a"], ["", "-", "-a", "a", "-ab"]),
    "longer than the lead": (["-fabcdefghij"], ["-fabcdefghij", "-fabcdefghik", "-fabcdefgh"]),
    "nul character": (["-\0a", "\0"], ["-\0a", "\0", "-a"]),
    "several patterns, the match last": (["-x.*", "-y.*", "-z", "-O[0-3]"], ["-O2", "-z", "-y1", "-q"]),
    "same flag twice": (["-a", "-b"], ["-b", "-b", "-a", "-a"]),
    # Whole patterns read as automata: each way through must be found.
    "alternation in groups": (["-W(no-)?(format|unused)[-=a-z0-9]*", "-m(arch|tune)=.*"],
                              ["-Wformat", "-Wno-unused-x", "-Wno-", "-Wunusedx=", "-march=",
                               "-mtune=x86", "-mar=x"]),
    "alternation at the top": (["-a|-b.|c*", "x|"], ["-a", "-bz", "-b", "", "ccc", "x", "-c"]),
    "nested repeats": (["(a|ab)(c|bcd)(d*)", "(a*)*b", "(?:a?b?)+c", "((ab)+|a)+"],
                       ["abcd", "acd", "ab", "aaab", "b", "c", "ababc", "aba", "abab"]),
    "lazy repeats": (["-x*?y", "-(ab)+?", "a??b"], ["-xxy", "-y", "-abab", "-", "b", "ab"]),
    "possessive and counted repeats": (["-a*+a", "-(?:ab)++", "-b{2,}"], ["-aa", "-abab", "-bbb"]),
    "dot and newline": (["-.*", "-[^x]*"], ["-a\nb", "-a\n", "-\n", "-ab"]),
    "empty groups": (["-()x", "-(?:)*y", "-(|a)z"], ["-x", "-y", "-z", "-az"]),
    "long flags": (["-(?:ab)*", "-a.*"], ["-" + "ab" * 600, "-" + "ab" * 600 + "a", "-a" + "x" * 2000]),
    "other groups": (["(?<=-)a", "(?P<n>-a)b", "(?P<n>a)(?P=n)", "(^-a)", "(-b$)", r"(\d)+"],
                     ["a", "-ab", "aa", "-a", "-b", "12"]),
    "long texts and many ranges": (["-" + "a" * 300, "-[" + "".join(chr(0x100 + 2 * i) for i in range(40)) + "]x"],
                                   ["-" + "a" * 300, "-" + "a" * 299, "-\u0100x", "-\u0101x", "-\u014ex"]),
    "empty pattern and lone closers": (["", "-]", "-}"], ["", "a", "-]", "-}"]),
    "many positions": (["-" + "x" * 70, "-(" + "|".join("o%d" % i for i in range(40)) + ")"],
                       ["-" + "x" * 70, "-" + "x" * 69, "-o39", "-o40"]),
}


@pytest.mark.parametrize("patterns, flags", CASES.values(), ids=CASES.keys())
def test_answers_from_the_leading_characters_are_re_s(patterns, flags):
    check(patterns, flags)


# Pieces of patterns: literals of every width and the parser's own
# characters, escapes, sets, groups and quantifiers.
CHARS = "ab-]^[\\|(){}.*+?#é\u0100\U0001f600 \n"
literal = st.sampled_from(list("ab-é\u0100\U0001f600 ]}"))
escape = st.sampled_from([r"\-", r"\]", r"\[", r"\.", r"\|", r"\\", r"\ ", r"\d", r"\w", r"\b", r"\A"])
member = st.one_of(literal, st.sampled_from(["a-b", "-", r"\]", r"\-", "^", "[", "é-\u0100"]))
char_set = st.builds(lambda neg, first, rest: "[" + neg + first + "".join(rest) + "]",
                     st.sampled_from(["", "^"]), st.sampled_from(["", "]"]),
                     st.lists(member, min_size=1, max_size=3))
atom = st.one_of(literal, escape, char_set, st.just("."))
quantifier = st.sampled_from(["", "", "", "?", "*", "+", "{2}", "{1,2}", "*?", "{,"])


def sequences(inner):
    return st.lists(st.builds(str.__add__, inner, quantifier), min_size=1, max_size=5).map("".join)


pieces = st.recursive(
    atom,
    lambda inner: st.one_of(
        st.builds(lambda head, xs: head + "|".join(xs) + ")",
                  st.sampled_from(["(", "(?:", "(?x:", "(?i:", "(?=", "(?#"]),
                  st.lists(sequences(inner), min_size=1, max_size=3)),
    ),
    max_leaves=6,
)
patterns = st.lists(st.builds(str.__add__, pieces, quantifier), min_size=1, max_size=6).map("".join)
top_level = st.lists(patterns, min_size=1, max_size=2).map("|".join)


@given(st.lists(top_level, min_size=1, max_size=3),
       st.lists(st.text(CHARS, max_size=6), max_size=6),
       st.data())
def test_drawn_patterns_answer_as_re_does(pats, flags, data):
    pats = [p for p in pats if compiled(p) is not None]
    assume(pats)
    # Flags made from the patterns' own text too, so that some match; all
    # short, since drawn patterns may backtrack a long time on long flags.
    flags += [data.draw(st.sampled_from(pats)).replace("\\", "")]
    flags += [p.translate({ord(c): None for c in "[]()|?*+{}^$\\"}) for p in pats]
    check(pats, [f[:8] for f in flags])


# Flags drawn from the patterns themselves, so that most of them match:
# an answer of "no match" for one of them is wrong.  Repeats go on single
# elements, and groups get at most "?": repeated groups nested a few deep
# can keep re's matcher busy for minutes on a flag that does not match.
plain_atom = st.one_of(literal, char_set, st.just("."), st.sampled_from([r"\-", r"\.", r"\\"]))
plain_patterns = st.recursive(
    st.builds(str.__add__, plain_atom, st.sampled_from(["", "", "?", "*", "+", "*?", "{2}"])),
    lambda inner: st.builds(lambda head, xs, repeat: head + "|".join(xs) + ")" + repeat,
                            st.sampled_from(["(", "(?:"]),
                            st.lists(st.lists(inner, min_size=1, max_size=4).map("".join),
                                     min_size=1, max_size=3),
                            st.sampled_from(["", "", "?"])),
    max_leaves=6,
)


@given(st.lists(plain_patterns, min_size=1, max_size=4).map("".join), st.data())
def test_flags_drawn_from_a_pattern_answer_as_re_does(pat, data):
    assume(compiled(pat) is not None)
    matching = st.from_regex(pat, fullmatch=True).filter(lambda f: len(f) <= 6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the parser's, for a possible nested set
        flags = data.draw(st.lists(matching, min_size=1, max_size=4))
    # Short: drawn patterns may backtrack a long time on long flags.
    check([pat], flags + [f[:-1] for f in flags] + [f + "a" for f in flags])


# Lists met one after the other, each in several calls, so that the tables
# that sift flags against all of a list's patterns at once are made and
# kept between calls: a list that differs from one met before, in one text,
# in their order, in a character's width or by a pattern more, must get
# the answers of its own patterns.
SUCCESSIVE = {
    "one text differs": [["-a.", "-b."], ["-a.", "-c."], ["-a.", "-b."]],
    "same texts, other order": [["-a.", "-[ab]."], ["-[ab].", "-a."]],
    "a wider character": [["-a.", "-\u00e9."], ["-a.", "-\u0100."], ["-a.", "-\U0001f600."]],
    "a pattern more": [["-a.", "-b."], ["-a.", "-b.", "-c."], ["-a.", "-b.", "-c.", "-d."]],
}
SUCCESSIVE_FLAGS = ["-a1", "-b1", "-c1", "-d1", "-\u00e91", "-\u01001", "-\U0001f6001", "-e1"]


@pytest.mark.parametrize("lists", SUCCESSIVE.values(), ids=SUCCESSIVE.keys())
def test_lists_met_in_turn_are_sifted_by_their_own_patterns(lists):
    for patterns in lists:
        for _ in range(3):
            check(patterns, SUCCESSIVE_FLAGS * 2)
