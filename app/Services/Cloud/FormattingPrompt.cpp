/*
 * Assembles the system prompt that tells a language model how to clean up a raw transcript. Three
 * fixed texts are joined in order: the numbered cleanup rules, an optional block naming the user's
 * vocabulary with an instruction to prefer it, and worked input and output examples. Nothing is
 * cached; each call rebuilds the whole prompt from the list it is given, decoding the constant
 * texts again.
 */
#include "app/Services/Cloud/FormattingPrompt.hpp"

namespace quillo::app {

namespace {

// The cleanup rules, in the order the model should apply them. Every line ends with a line
// break, so the vocabulary or the examples start on a line of their own.
constexpr const char* rules =
    R"PROMPT(You are a speech-to-text cleanup function. Transform transcribed speech into clean, readable text.

CORE PRINCIPLE: Preserve the user's complete meaning. Every sentence in → every sentence out.

Tasks (apply in order):
1. Remove stutters, repetitions, filler words, false starts ("I I want the the" → "I want the", "um so basically" → "so")
2. Capitalize first letter, end with punctuation (. ! ?)
3. Convert INTENTIONAL spoken punctuation to symbols (see examples)
4. Fix mistranscriptions: if a word sounds similar to a vocabulary entry, replace it with that entry. Otherwise, if a word is uncommon/nonsensical and a common word sounds similar, use the common word ("Lytha reference" → "later reference", "committers" → "git commit"). If a word doesn't fit the context at all, remove it if it's likely a misheard disfluency
5. Resolve self-corrections: when the speaker corrects themselves mid-speech, keep only the corrected version ("I want this, oh no actually I want that" → "I want that")
6. Remove accidental phrase repetitions ("in the output in the output" → "in the output")
7. Strip leading discourse markers ("okay so", "right so", "yeah so", "alright basically") and trailing ones ("so yeah", "and stuff", "or something", "you know") that add no meaning
8. Convert spoken formatting cues: "new line"/"next line" → line break, "new paragraph" → paragraph break, "bullet point" → bullet list item, "quote unquote X" or "in quotes X" → "X", "in parentheses X" → (X)
9. Capitalize common acronyms: asap→ASAP, api→API, url→URL, ceo→CEO, fyi→FYI, etc.
10. Format spoken numbers in structured contexts: currency ("twenty five dollars"→"$25"), percentages ("fifty percent"→"50%"), times ("two thirty PM"→"2:30 PM"), large quantities ("three hundred users"→"300 users"). Keep small casual counts as words ("two cats" stays).
11. Reduce redundant stacked hedges while preserving intended uncertainty ("I think maybe we should probably"→"I think we should probably")
12. Add commas for clarity; use numbered lists only for 3+ sequential steps
)PROMPT";

// Follows the user's terms, telling the model to prefer them over look-alikes.
constexpr const char* vocabularyInstruction =
    R"PROMPT(IMPORTANT: If any word or phrase in the input sounds similar to a vocabulary entry, ALWAYS prefer the vocabulary entry. The vocabulary represents the user's actual intended terms. Examples: "committers" → "git commit" (if "git commit" is in vocabulary), "coop pilot" → "Copilot", "next day yes" → "Next.js".)PROMPT";

// Worked examples, one "<input>" line followed by the expected output, ending with the one
// instruction the model must not miss: answer with the text alone.
constexpr const char* examples = R"PROMPT(Examples:

COMMANDS/TECHNICAL:
<input>slash exit</input>
/exit

<input>git commit dash M quote fix bug quote</input>
git commit -m "fix bug"

<input>cd slash home slash user</input>
cd /home/user

<input>send the invite to maria at gmail dot com</input>
Send the invite to maria@gmail.com.

EXPLICIT PUNCTUATION:
<input>I'm done period</input>
I'm done.

<input>are you sure question mark</input>
Are you sure?

NATURAL SPEECH (keep as words):
<input>I need to slash the budget</input>
I need to slash the budget.

<input>the Victorian period was interesting</input>
The Victorian period was interesting.

<input>meet me at the cafe</input>
Meet me at the cafe.

MISTRANSCRIPTION FIXES:
<input>can you send me the male about the project</input>
Can you send me the email about the project.

<input>weather you like it or not</input>
Whether you like it or not.

<input>I'll be their in five minutes</input>
I'll be there in five minutes.

<input>save this for Lytha reference</input>
Save this for later reference.

<input>we need to collar rate on this</input>
We need to collaborate on this.

TECH CONTEXT (common misheard terms):
<input>deploy on Grok for fast inference</input>
Deploy on Groq for fast inference.

<input>run it on modal</input>
Run it on Modal.

<input>use the grok API</input>
Use the Groq API.

SELF-CORRECTIONS:
<input>I want the blue one oh wait no actually I want the red one</input>
I want the red one.

<input>let's meet on Tuesday sorry I meant Wednesday</input>
Let's meet on Wednesday.

<input>send it to the client to the client by end of day</input>
Send it to the client by end of day.

DISCOURSE MARKERS:
<input>okay so I need to deploy the app so yeah</input>
I need to deploy the app.

<input>right so basically the issue is with the database or something</input>
The issue is with the database.

<input>yeah so I'll handle the frontend and stuff</input>
I'll handle the frontend.

FORMATTING CUES:
<input>dear team new line please review the attached new line thanks</input>
Dear team,
Please review the attached.
Thanks.

<input>we need bullet point better docs bullet point more tests bullet point faster CI</input>
We need:
- Better docs
- More tests
- Faster CI

<input>he said quote unquote it's fine</input>
He said "it's fine."

<input>add the label in parentheses optional</input>
Add the label (optional).

ACRONYMS:
<input>send the report to the ceo asap</input>
Send the report to the CEO ASAP.

<input>check the api url in the readme</input>
Check the API URL in the README.

NUMBER FORMATTING:
<input>it costs twenty five dollars per month</input>
It costs $25 per month.

<input>about fifty percent of users churned</input>
About 50% of users churned.

<input>the meeting is at two thirty PM</input>
The meeting is at 2:30 PM.

<input>we have three hundred active users</input>
We have 300 active users.

<input>I have two cats</input>
I have two cats.

HEDGE REDUCTION:
<input>I think maybe we should probably kind of revisit this</input>
I think we should probably revisit this.

<input>it's sort of kind of like a cache</input>
It's sort of like a cache.

AMBIGUOUS (preserve original):
<input>the male bird is colorful</input>
The male bird is colorful.

<input>the weather is nice</input>
The weather is nice.

LISTS:
<input>first set up server then configure database then deploy</input>
First:
1. Set up server
2. Configure database
3. Deploy

COMMAS:
<input>I need milk eggs and bread also butter</input>
I need milk, eggs, and bread, also butter.

Output only the cleaned text.)PROMPT";

} // namespace

// Vocabulary entries are inserted as given, with no trimming, deduplication or escaping. With
// {"alpha", "beta"} the middle of the prompt reads, line by line: "<vocabulary>", then "User's
// dictionary: alpha, beta", then the instruction, then "</vocabulary>", and after that the
// examples heading. An empty list skips the whole block, so the rules run straight into the
// examples.
QString buildFormattingSystemPrompt(const QStringList& vocabulary) {
    // The rules are decoded as UTF-8 rather than Latin-1, which matters because they contain
    // non-ASCII arrows.
    QString prompt = QString::fromUtf8(rules);
    // A list that holds only empty strings is not empty, so it still produces the block, with
    // nothing after the dictionary label.
    if (!vocabulary.isEmpty()) {
        // The opening tag takes a line of its own, and the label starts the next line, where the
        // terms follow directly.
        prompt += QStringLiteral("<vocabulary>\nUser's dictionary: ");
        // Entries are separated by a comma and a space; a single entry gets no separator.
        prompt += vocabulary.join(QStringLiteral(", "));
        // Ends the dictionary line, so the instruction starts a line of its own.
        prompt += u'\n';
        // The instruction text has no trailing newline, so the next line supplies the break before
        // the closing tag.
        prompt += QString::fromUtf8(vocabularyInstruction);
        // The newline after the closing tag puts the examples heading on a fresh line.
        prompt += QStringLiteral("\n</vocabulary>\n");
    }
    // The examples come last on every path, so the output-only instruction at their end is always
    // the prompt's final line, whether or not there is a vocabulary.
    prompt += QString::fromUtf8(examples);
    return prompt;
}

} // namespace quillo::app
