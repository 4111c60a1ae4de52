#pragma once

#include <string>
#include <string_view>

namespace quillo::speech {

// The written forms a vocabulary term takes in a transcript. The recogniser writes a term as the
// user spelled it, except at the start of a sentence, where its first letter is a capital: a term
// "kubectl" comes out "Kubectl" there and "iPhone" "IPhone". Boosting listens for both.

// The term as the model can write it: trimmed, with every run of whitespace inside it (spaces,
// tabs, line breaks) made one space, since the model writes one space between words.
// "  New  York\tTimes " -> "New York Times".
std::string normalisedTerm(std::string_view term);

// The term as a sentence starting with it writes it: its first character in upper case
// ("kubectl" -> "Kubectl", "élan" -> "Élan", "язык" -> "Язык"). The term unchanged where that
// changes nothing: a capital, a digit or a sign first, or text that is not UTF-8.
std::string sentenceStartForm(std::string_view term);

} // namespace quillo::speech
