#!/usr/bin/env python3
"""Prints English sentences for training and testing the speech model, one a line.

    python3 tools/training/sentences.py --seed N --count K

The sentences are the kind people dictate: short messages, notes, plans and questions, written
the way the model writes them (capitals at the start and for names, a full stop, comma, question
or exclamation mark, apostrophes in contractions and possessives, numbers in digits). The same
seed always gives the same sentences; a seed the training never used gives sentences the model
never heard. Plain Python: nothing to install.
"""

import argparse
import random
import sys

FIRST_NAMES = """
Aaron Abigail Adam Adrian Aisha Alan Albert Alex Alice Amanda Amelia Amir Amy Andrew Angela Anna
Anthony Arthur Ava Barbara Ben Beth Brian Bruce Caleb Carlos Carmen Caroline Catherine Charles
Charlotte Chen Chloe Chris Claire Daniel David Deborah Dennis Diana Diego Dorothy Dylan Edward
Elena Eli Elizabeth Ella Emily Emma Eric Ethan Eva Fatima Felix Fiona Frank Gabriel George Grace
Hannah Harry Helen Henry Hugo Ian Isaac Isabel Ivan Jack Jacob James Jane Jason Jennifer Jessica
Joan John Jonathan Jose Joseph Joshua Julia Justin Karen Kate Kevin Laura Leo Liam Linda Lucas
Lucy Luis Maria Mark Martha Martin Mary Matthew Maya Megan Michael Mike Mohammed Nadia Nancy
Natalie Nathan Nick Nina Noah Oliver Olivia Omar Oscar Patrick Paul Peter Priya Rachel Rebecca
Richard Robert Rosa Ruth Ryan Sam Samuel Sara Sarah Sean Simon Sofia Sophie Stephen Steven Susan
Thomas Tim Tom Tony Victor Victoria William Yuki Zoe
""".split()

SURNAMES = """
Adams Allen Anderson Baker Bell Brown Campbell Carter Clark Collins Cooper Davis Edwards Evans
Fischer Garcia Gonzalez Green Hall Harris Hughes Jackson Johnson Jones Kelly Kim King Lee Lewis
Lopez Martin Martinez Miller Mitchell Moore Morgan Murphy Nelson Nguyen Parker Patel Perez
Phillips Roberts Robinson Rodriguez Rossi Scott Smith Taylor Thomas Thompson Turner Walker Wang
Watson White Williams Wilson Wright Young
""".split()

PLACES = """
Amsterdam Athens Atlanta Austin Berlin Boston Brighton Brussels Cairo Chicago Copenhagen Dallas
Denver Dublin Edinburgh Florence Geneva Glasgow Hamburg Helsinki Houston Lisbon Liverpool London
Madrid Manchester Melbourne Miami Milan Montreal Munich Naples Oslo Oxford Paris Phoenix Portland
Prague Rome Seattle Stockholm Sydney Tokyo Toronto Vancouver Venice Vienna Warsaw Zurich Canada
Mexico Brazil France Germany Spain Italy Portugal Ireland Scotland Wales England Japan China India
Egypt Kenya Norway Sweden Finland Poland Greece Turkey Australia Chile Peru Argentina
""".split()

DAYS = "Monday Tuesday Wednesday Thursday Friday Saturday Sunday".split()
MONTHS = "January February March April May June July August September October November December".split()

# Nouns with an irregular or -es plural are written "singular/plural".
NOUNS = """
account address advice/- afternoon agenda airport album alarm animal answer apartment apple
appointment area argument arm article artist attic audience aunt author autumn baby/babies
backpack badge bag bakery balcony/balconies ball banana band bank basket bath battery/batteries
beach/beaches bean bear bed bedroom bee bell belt bench/benches bicycle bill bird birthday biscuit
blanket block blog board boat body/bodies book bookshelf/bookshelves boot bottle bowl box/boxes boy
brain branch/branches bread/- breakfast bridge brother brush/brushes bucket budget building bus/buses
butter/- button cabinet cable cafe cake calendar camera camp candle car card carpet carrot castle
cat ceiling chair chapter cheese/- chef cherry/cherries chicken child/children chocolate church/churches
city/cities class/classes classroom client cliff clock cloud coach/coaches coast coat coffee/- coin
colleague college colour comment company/companies computer concert contract cookie corner
cottage couch/couches country/countries cousin cow cup cupboard curtain customer cushion dance
daughter day deadline decision desk dessert diary/diaries dictionary/dictionaries dinner doctor dog
doll door download drawer dream dress/dresses drink driver drum duck egg elephant email engine
engineer envelope error evening event exam example exercise eye face factory/factories family/families
farm farmer father feather fence festival field file film finger fire fish/- flag flat flight floor
flower folder foot/feet forest fork fountain fox/foxes friend frog fruit/- game garage garden gate
gift girl glass/glasses glove goal goat grandfather grandmother grape guest guitar hall hammer hand
harbour hat headline heart helmet hill holiday/holidays home homework/- horse hospital hotel hour
house husband idea image invoice island jacket jar job journey/journeys juice/- kettle key kitchen
kite knife/knives ladder lake lamp laptop lawyer leaf/leaves lecture lemon lesson letter library/libraries
light list lunch/lunches magazine manager map market meal meeting melon menu message method minute
mirror mistake moment monkey month morning mother motorbike mountain mouse/mice movie museum music/-
neighbour nephew network newspaper niece night noodle note notebook number nurse ocean office onion
orange orchestra order oven owl package page painting pan paper parcel parent park partner party/parties
passport password path patient pattern pen pencil pepper phone photo piano picture pie pillow pilot
plan plane planet plant plate platform player pocket poem policy/policies pond pool post potato/potatoes
presentation price printer problem program project promise pumpkin puzzle question queue rabbit radio
recipe record report restaurant result review ribbon river road robot roof room rope rule salad sandwich/sandwiches
scarf school screen sea season seat secret server shadow shelf/shelves ship shirt shoe shop shower
signal singer sister skirt sky/skies slide smile snake sock sofa soldier son song soup/- spoon spring
square stage star station statue step story/stories street student studio subject suitcase summer
sun supper surprise sweater table tablet teacher team telephone tent test thread ticket tiger
timetable toast/- tomato/tomatoes tool tooth/teeth topic towel tower town toy track train tree truck
tunnel uncle umbrella university/universities update valley van vegetable village violin visitor
voice wall wallet watch/watches water/- wave week weekend whale wheel window winter wolf/wolves
woman/women word worker workshop writer yard year zoo
""".split()

# Regular verbs, or "base/past/participle" for irregular ones.
VERBS = """
accept add agree allow answer arrange arrive ask bake/baked/baked begin/began/begun borrow
bring/brought/brought build/built/built buy/bought/bought call cancel/cancelled/cancelled carry
catch/caught/caught change check choose/chose/chosen clean close collect compare complete cook copy
cover cross deliver describe design discuss draw/drew/drawn drive/drove/driven drop/dropped/dropped
eat/ate/eaten email enjoy explain fetch fill find/found/found finish fix follow forget/forgot/forgotten
grab/grabbed/grabbed help hide/hid/hidden hold/held/held imagine improve invite join keep/kept/kept
kick leave/left/left lend/lent/lent like listen load lock love make/made/made mend miss move need open
order organise pack paint pass pay/paid/paid pick plan/planned/planned plant play post prepare
print promise pull push read/read/read record remember rent repair replace return ride/rode/ridden
save see/saw/seen sell/sold/sold send/sent/sent share show/showed/shown sign sing/sang/sung
sort start stop/stopped/stopped study take/took/taken teach/taught/taught test tidy touch translate
try update upload visit wash watch water win/won/won wrap/wrapped/wrapped write/wrote/written
attach bend/bent/bent boil brush celebrate climb count decorate delete dig/dug/dug download dry
feed/fed/fed fold hang/hung/hung heat hire hurry iron jump knit/knitted/knitted label launch mark
measure mix offer photograph polish pour protect rescue review scan search select sew/sewed/sewn
shake/shook/shaken slice squeeze stamp steal/stole/stolen stir/stirred/stirred throw/threw/thrown
""".split()

ADJECTIVES = """
afraid amazing ancient angry anxious automatic awful bad beautiful big bitter black blue bold
boring brave brief bright brilliant broken brown busy calm careful cheap cheerful clean clear clever
cold comfortable common cool correct crazy creative crowded curious cute damp dark dear deep
delicious different difficult dirty dry dull early easy empty enormous excellent expensive
famous fancy fast fine flat fresh friendly full funny gentle giant glad golden good gorgeous
great green grey happy hard healthy heavy helpful honest hot huge hungry important interesting kind
large late lazy light little lonely long loud lovely lucky magic modern narrow nasty neat nervous
new nice noisy odd old orange perfect pink plain polite poor popular powerful precious pretty
private proud purple quick quiet rapid rare ready red rich rough round rude sad safe salty scary
secret serious shallow sharp shiny short shy silent silly simple slow small smart smooth soft
sour special spicy splendid steady sticky strange strict strong sudden sunny super sweet tall
tasty terrible thick thin tidy tiny tired tough useful vast violet warm weak wet white whole wide
wild wise wonderful wooden yellow young
""".split()

ADVERBS = """
again almost already always carefully certainly clearly early easily finally gently happily
honestly immediately instead later luckily maybe nearly never often perhaps probably quickly
quietly rarely really recently slowly sometimes soon still suddenly today together tomorrow
tonight usually yesterday
""".split()

PREPOSITIONS = "in on under behind near beside above below inside outside across along past".split()


def plural(entry):
    singular, _, given = entry.partition("/")
    if given == "-":
        return None
    if given:
        return given
    if singular.endswith(("s", "x", "z", "ch", "sh")):
        return singular + "es"
    if singular.endswith("y") and singular[-2] not in "aeiou":
        return singular[:-1] + "ies"
    return singular + "s"


def verb_forms(entry):
    """(base, third person, past, participle, -ing)."""
    parts = entry.split("/")
    base = parts[0]
    if len(parts) == 3:
        past, participle = parts[1], parts[2]
    elif base.endswith("e"):
        past = participle = base + "d"
    elif base.endswith("y") and base[-2] not in "aeiou":
        past = participle = base[:-1] + "ied"
    else:
        past = participle = base + "ed"
    if base.endswith(("s", "x", "z", "ch", "sh")):
        third = base + "es"
    elif base.endswith("y") and base[-2] not in "aeiou":
        third = base[:-1] + "ies"
    else:
        third = base + "s"
    if base.endswith("ie"):
        ing = base[:-2] + "ying"
    elif base.endswith("e") and not base.endswith(("ee", "ye", "oe")):
        ing = base[:-1] + "ing"
    elif len(parts) == 3 and past.endswith(base[-1] * 2 + "ed"):
        ing = base + base[-1] + "ing"
    else:
        ing = base + "ing"
    return base, third, past, participle, ing


class Generator:
    """Fills sentence patterns with words drawn from one seeded random source."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.nouns = [n.partition("/")[0] for n in NOUNS]
        self.countable = [(n.partition("/")[0], plural(n)) for n in NOUNS if plural(n)]
        self.verbs = [verb_forms(v) for v in VERBS]

    def pick(self, items):
        return self.rng.choice(items)

    def noun(self):
        return self.pick(self.nouns)

    def article_noun(self, adjective_chance=0.4):
        words = []
        if self.rng.random() < adjective_chance:
            words.append(self.pick(ADJECTIVES))
        words.append(self.noun())
        article = self.pick(["the", "the", "my", "your", "our", "this", "that", "a"])
        if article == "a" and words[0][0] in "aeiou":
            article = "an"
        return article + " " + " ".join(words)

    def count_noun(self):
        n = self.number()
        singular, many = self.pick(self.countable)
        return f"{n} {singular if n == '1' else many}"

    def number(self):
        roll = self.rng.random()
        if roll < 0.5:
            return str(self.rng.randint(1, 12))
        if roll < 0.85:
            return str(self.rng.randint(13, 100))
        return str(self.rng.randint(101, 999))

    def name(self):
        if self.rng.random() < 0.3:
            return self.pick(FIRST_NAMES) + " " + self.pick(SURNAMES)
        return self.pick(FIRST_NAMES)

    def person(self):
        return self.pick([self.name(), self.name(), "my " + self.pick(["brother", "sister", "mother",
                          "father", "uncle", "aunt", "cousin", "neighbour", "manager", "teacher"])])

    def when(self):
        return self.pick([
            "on " + self.pick(DAYS),
            "next " + self.pick(DAYS),
            "in " + self.pick(MONTHS),
            "at " + str(self.rng.randint(1, 12)) + " o'clock",
            self.pick(["today", "tomorrow", "tonight", "yesterday", "this morning", "this evening",
                       "next week", "last week", "after lunch", "before dinner"]),
        ])

    def sentence(self):
        patterns = [
            self.statement_past, self.statement_future, self.request, self.question,
            self.reminder, self.description, self.exclamation, self.travel, self.contraction,
            self.possessive, self.counting, self.compound,
        ]
        text = self.pick(patterns)()
        return text[0].upper() + text[1:]

    def statement_past(self):
        v = self.pick(self.verbs)
        return f"{self.person()} {v[2]} {self.article_noun()} {self.pick(PREPOSITIONS)} {self.article_noun(0.2)}."

    def statement_future(self):
        v = self.pick(self.verbs)
        return f"{self.pick(['I', 'We', 'They', 'She', 'He', self.name()])} will {v[0]} {self.article_noun()} {self.when()}."

    def request(self):
        v = self.pick(self.verbs)
        tail = self.pick([f" for {self.person()}", f" {self.when()}", "", f" before {self.pick(DAYS)}"])
        start = self.pick(["Please", "Could you please", "Remember to", "Don't forget to"])
        return f"{start} {v[0]} {self.article_noun()}{tail}."

    def question(self):
        v = self.pick(self.verbs)
        start = self.pick(["Can you", "Did you", "Should we", "Will they", "Why did you", "When can we",
                           "Where did " + self.name(), "Have you ever"])
        verb = v[3] if start == "Have you ever" else v[0]
        return f"{start} {verb} {self.article_noun()}?"

    def reminder(self):
        return f"{self.pick(['Note', 'Reminder', 'Update'])}: {self.pick(['the', 'our'])} {self.noun()} {self.pick(['meeting', 'review', 'delivery', 'party', 'lesson'])} is {self.when()} in {self.pick(PLACES)}."

    def description(self):
        return (f"The {self.noun()} {self.pick(['is', 'was', 'looks', 'seemed'])} {self.pick(ADVERBS + ['very', 'quite', 'rather'])} "
                f"{self.pick(ADJECTIVES)}, but the {self.noun()} is {self.pick(ADJECTIVES)}.")

    def exclamation(self):
        return self.pick([
            f"What a {self.pick(ADJECTIVES)} {self.noun()}!",
            f"Thank you so much, {self.name()}!",
            f"That {self.noun()} is {self.pick(['really', 'so', 'very'])} {self.pick(ADJECTIVES)}!",
            f"Happy birthday, {self.name()}!",
        ])

    def travel(self):
        return f"{self.name()} {self.pick(['flew', 'drove', 'travelled', 'moved', 'went'])} from {self.pick(PLACES)} to {self.pick(PLACES)} {self.when()}."

    def contraction(self):
        v = self.pick(self.verbs)
        return self.pick([
            f"I don't think we can {v[0]} {self.article_noun()} {self.when()}.",
            f"It's {self.pick(ADJECTIVES)}, so we'll {v[0]} it {self.pick(ADVERBS)}.",
            f"They're {v[4]} {self.article_noun()} {self.pick(PREPOSITIONS)} {self.article_noun(0.0)}.",
            f"She can't {v[0]} {self.article_noun()} without {self.person()}.",
            f"We've {v[3]} {self.article_noun()} {self.pick(ADVERBS)}.",
        ])

    def possessive(self):
        return f"{self.pick(FIRST_NAMES)}'s {self.pick(ADJECTIVES)} {self.noun()} is {self.pick(PREPOSITIONS)} {self.article_noun(0.0)}."

    def counting(self):
        v = self.pick(self.verbs)
        return self.pick([
            f"We need {self.count_noun()} and {self.count_noun()} {self.when()}.",
            f"{self.name()} {v[2]} {self.count_noun()} for {self.number()} dollars.",
            f"There are {self.count_noun()} {self.pick(PREPOSITIONS)} the {self.noun()}.",
            f"Room {self.number()} is on floor {self.rng.randint(1, 40)}.",
        ])

    def compound(self):
        v, w = self.pick(self.verbs), self.pick(self.verbs)
        return (f"{self.pick(['After', 'Before', 'When', 'Because'])} {self.pick(['I', 'we', 'you', 'they'])} {v[2]} "
                f"{self.article_noun()}, {self.name()} {w[2]} {self.article_noun()}.")


def vocabulary():
    """Every word the generator can write (for the README's count and the tests)."""
    words = set(FIRST_NAMES) | set(SURNAMES) | set(PLACES) | set(DAYS) | set(MONTHS)
    words |= set(ADJECTIVES) | set(ADVERBS) | set(PREPOSITIONS)
    for n in NOUNS:
        words.add(n.partition("/")[0])
        if plural(n):
            words.add(plural(n))
    for v in VERBS:
        words |= set(verb_forms(v))
    return words


def main(argv):
    parser = argparse.ArgumentParser(description="Print dictation-like English sentences, one a line.")
    parser.add_argument("--seed", type=int, required=True, help="the same seed gives the same sentences")
    parser.add_argument("--count", type=int, required=True, help="how many sentences to print")
    parser.add_argument("--vocabulary", action="store_true", help="print the word count instead")
    args = parser.parse_args(argv)
    if args.vocabulary:
        print(len(vocabulary()))
        return 0
    if args.count < 0:
        parser.error("--count must be zero or more")
    generator = Generator(args.seed)
    out = sys.stdout
    for _ in range(args.count):
        out.write(generator.sentence() + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
