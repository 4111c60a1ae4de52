"""English text for the tiny tokenizer and the sentences espeak-ng speaks for the clips."""

TOKENIZER_TEXT = """\
hold the key and speak then let go and the words appear where the cursor is
the quick brown fox jumps over the lazy dog near the river bank
please send the quarterly report to the whole team before friday afternoon
she sells sea shells by the sea shore every summer morning
a journey of a thousand miles begins with a single step
the weather today is cloudy with a chance of rain in the evening
remember to water the plants and feed the cat while i am away
our meeting has been moved to half past three in the small room
dictation should feel instant and never lose a single word you say
the train to the city leaves from platform four at seven fifteen
we tested the microphone twice and the recording sounded clear
open the settings window and choose the model you want to use
numbers like one two three four five six seven eight nine and ten
he wrote a long letter to his grandmother about the new house
the library closes early on sundays and opens late on mondays
bright stars filled the night sky above the quiet mountain village
coffee tea water juice milk bread butter cheese apples and oranges
turn left at the second light and the office is on your right
the children played football in the park until the sun went down
thank you for your patience while we fix the problem with the server
a good dictionary helps when you are learning a foreign language
the engine hummed softly as the boat drifted toward the harbour
keep your sentences short and your paragraphs shorter still
they painted the kitchen yellow and the bedroom a pale shade of blue
every computer needs a little rest now and then just like people do
"""

# name -> what espeak-ng says; lengths chosen to land between 2 s and 12 s.
CLIPS = {
    "short": "Hold the key and speak, then let go.",
    "medium": "The quick brown fox jumps over the lazy dog near the river bank.",
    "long": (
        "Please send the quarterly report to the whole team before Friday afternoon, "
        "and remember to water the plants and feed the cat while I am away."
    ),
}

# Extra sentences joined with the clips into the long (about 40 s) recording.
EXTRA_SENTENCES = {
    "weather": "The weather today is cloudy with a chance of rain in the evening.",
    "meeting": "Our meeting has been moved to half past three in the small room.",
    "train": "The train to the city leaves from platform four at seven fifteen.",
    "library": "The library closes early on Sundays and opens late on Mondays.",
}
