#pragma once
// How this system's users write the folders of a path.
namespace qv {

// True where "\" separates folders as "/" does (Windows, whose names cannot
// hold a "\"); elsewhere "\" is a character of a name, and in a pattern
// the escape of the next character.
bool backslashSeparates();

}  // namespace qv
