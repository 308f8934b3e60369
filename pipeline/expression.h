#pragma once
// Band-math expressions: text to a postfix Instruction program for the
// device stack machine, and the checks that keep a program the kernel can run.
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/instruction.h"

// Splits an expression into tokens (white space and the delimiters
// ! ( ) * + , - / < = >), then merges neighbours into >=, <=, == and !=.
std::vector<std::string> tokenize_expression(const std::string& expression);

// Appends the instruction of a binary operator token; other tokens add nothing.
void emit_binary_op(const std::string& token, std::vector<Instruction>& program);

// Compiles an expression. `bands` holds 0-based source band indices in
// first-use order; it is extended, never cleared, and a LOAD_BAND addresses a
// band by its position in it. Unknown tokens are skipped here (see
// find_expression_fault). Throws std::invalid_argument / std::out_of_range
// ("stof", "stoi") for numbers and band numbers that do not parse.
std::vector<Instruction> compile_expression(const std::string& expression,
                                            std::vector<int32_t>& bands);

// "the source has N bands.", the noun agreeing with N: the end of every
// message that refuses a band number beyond the source's.
std::string source_band_count(int32_t band_count);

// The first token of `expression` that is not read whole, or the first band
// outside 1..band_count, as the refusal message; empty when there is none.
std::string find_expression_fault(const std::string& expression, int32_t band_count);

// Why `program`, compiled from `expression`, cannot be run as written, as the
// refusal message naming `expression`: a binary operator without an operand
// on either side, two operands side by side anywhere in the text, or more
// than kAlgebraStackDepth stack entries. Empty when it runs cleanly.
std::string find_program_fault(const std::vector<Instruction>& program,
                               const std::string& expression);
