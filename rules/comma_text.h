// Comma text: the list form of rule fields and advanced parameter lists.
//
// A comma text is a list of entries separated by commas or by unquoted
// characters of code 1..32; an entry in double quotes may hold commas and
// blanks, and a doubled double quote inside the quotes stands for one. Rule
// lines are split with SplitCommaText, and a parameter list that was edited
// (the in-process size check removes entries) is written back with
// JoinCommaText, so that splitting the result gives the same entries again.
//
// Both functions are pure, never throw for any input and may be called from
// any thread.
#ifndef KX_RULES_COMMA_TEXT_H_
#define KX_RULES_COMMA_TEXT_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::rules {

// The entries of `text`, in order:
//   - leading and separating characters of code 1..32 are skipped, so
//     unquoted blanks separate entries as commas do ("a b" gives a, b);
//   - ",," gives an empty entry, and a comma that is the very last character
//     adds one more empty entry ("a," gives a and ""; "a, " gives only a);
//   - a quoted entry ends at the next double quote that is not doubled, or
//     at the end of the text when the closing quote is missing; what follows
//     the closing quote up to the next separator is the next entry.
// A NUL byte ends the text: rule texts never hold one, and it would neither
// separate nor belong to an entry.
std::vector<std::string> SplitCommaText(std::string_view text);

// The same entries handed one at a time to `on_entry`, which returns false
// to stop early; nothing is copied unless an entry holds a doubled double
// quote. An entry is a view into `text` or, for such an entry, into a
// buffer that lives until the next call of `on_entry`.
void ForEachCommaEntry(std::string_view text,
                       const std::function<bool(std::string_view entry)>& on_entry);

// The comma text of `entries`: "" for no entry, two double quotes for a
// single empty entry, else the entries joined with ",", each entry that holds
// a double quote, a comma or a character of code 0..32 written in double
// quotes with its inner double quotes doubled.
std::string JoinCommaText(const std::vector<std::string>& entries);

}  // namespace kx::rules

#endif  // KX_RULES_COMMA_TEXT_H_
