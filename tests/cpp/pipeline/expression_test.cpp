/*
 * Tests the expression compiler and the two fault checks. The compiler turns algebra text into a
 * postfix program of Instructions and fills a list of source bands. The cases pin what the
 * compiler silently tolerates: unknown tokens, unbalanced brackets and letters after numbers. They
 * then pin that find_expression_fault and find_program_fault report those same texts as messages.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/expression.h"

namespace {

// Compact form of a program: L<slot> for a band load, C<value> for a
// constant, the operator's symbol otherwise.
std::string render(const std::vector<Instruction>& program) {
  // Indexed by opcode. 0 to 3 are the arithmetic operators, 4 and 5 are band load and constant,
  // and 6 to 11 are the comparisons, matching the codes checked in EmitBinaryOpCodes.
  static const char* const kSymbols[] = {"+",  "-",  "*",  "/",  "L",  "C",  ">",
                                         "<",  ">=", "<=", "==", "!="};
  std::string out;
  for (const Instruction& ins : program) {
    if (!out.empty()) out += ' ';
    if (ins.opcode == LOAD_BAND) {
      out += "L" + std::to_string(ins.band_slot);
    } else if (ins.opcode == PUSH_CONST) {
      char text[32];
      // %g prints the short form, so 0.5 renders as C0.5 and 1000 as C1000.
      std::snprintf(text, sizeof text, "C%g", ins.value);
      out += text;
    } else if (ins.opcode >= 0 && ins.opcode <= 11) {
      out += kSymbols[ins.opcode];
    } else {
      out += "?";
    }
  }
  return out;
}

struct ExpressionCase {
  const char* expression;
  const char* program;
  // Zero-based source band numbers in the order they are first met; each load's slot indexes this
  // list.
  std::vector<int32_t> bands;
};

}  // namespace

TEST(ExpressionCompiler, ProgramsAndBandLists) {
  // In "B2 + B1", B2 is met first, so it takes slot 0 with band 1. The compiler drops what it
  // cannot read: unary minus becomes a plain subtraction, and stray brackets, unknown words,
  // commas and a lone "=" vanish. A number is read as far as it parses, so "2.5km" gives 2.5 and
  // "1e-3" splits into "1e", "-" and "3".
  const std::vector<ExpressionCase> cases = {
      {"B1 * 2", "L0 C2 *", {0}},
      {"B2 + B1", "L0 L1 +", {1, 0}},
      {"(B1 - B2) / (B1 + B2)", "L0 L1 - L0 L1 + /", {0, 1}},
      {"2 + 3 * 4", "C2 C3 C4 * +", {}},
      {"8 - 3 - 2", "C8 C3 - C2 -", {}},
      {"8 / 4 / 2", "C8 C4 / C2 /", {}},
      {"- 5", "C5 -", {}},
      {"B1 + B1 * B1", "L0 L0 L0 * +", {0}},
      {"", "", {}},
      {" \t\n ", "", {}},
      {"( B1 + 2", "L0 C2 +", {0}},
      {"B1 + 2 ) * 3", "L0 C2 + C3 *", {0}},
      {"B1 + abc", "L0 +", {0}},
      {"1e3", "C1000", {}},
      {"0x10", "C16", {}},
      {".5", "C0.5", {}},
      {"2.5km", "C2.5", {}},
      {"B12x", "L0", {11}},
      {"b1 + B1", "L0 +", {0}},
      {"1e-3", "C1 C3 -", {}},
      // Comparisons bind below + and -, left-associative.
      {"B1 + 1 > B2 - 1", "L0 C1 + L1 C1 - >", {0, 1}},
      {"B1 > 2 == 1", "L0 C2 > C1 ==", {0}},
      {"B1 < 2 * B2", "L0 C2 L1 * <", {0, 1}},
      {"(B1 >= 1) * (B1 <= 3)", "L0 C1 >= L0 C3 <= *", {0}},
      {"B1 != 0", "L0 C0 !=", {0}},
      // Merging ignores the blank between the characters and is greedy.
      {"B1 > = 2", "L0 C2 >=", {0}},
      {"B1 < = = 2", "L0 C2 <=", {0}},
      {"B1 = 2", "L0 C2", {0}},
      {"B3,B1", "L0 L1", {2, 0}},
  };
  for (const ExpressionCase& c : cases) {
    SCOPED_TRACE(c.expression);
    // The list starts empty for each case because the compiler only appends to it.
    std::vector<int32_t> bands;
    const std::vector<Instruction> program = compile_expression(c.expression, bands);
    EXPECT_EQ(render(program), c.program);
    EXPECT_EQ(bands, c.bands);
  }
}

TEST(ExpressionCompiler, NonOperandInstructionsCarryNeutralFields) {
  std::vector<int32_t> bands;
  const auto program = compile_expression("B1 * 2", bands);
  ASSERT_EQ(program.size(), 3u);
  // Fields that don't apply hold neutral values: value 0 for a load, and slot -1 for constants and
  // operators.
  EXPECT_EQ(program[0].value, 0.0f);
  EXPECT_EQ(program[1].band_slot, -1);
  EXPECT_EQ(program[2].opcode, MUL);
  EXPECT_EQ(program[2].value, 0.0f);
  EXPECT_EQ(program[2].band_slot, -1);
}

TEST(ExpressionCompiler, BandListGrowsAcrossSteps) {
  std::vector<int32_t> bands;
  // The second call reuses the list. B2 keeps slot 0, B1 is added as slot 1 and B3 as slot 2, so
  // the program loads slots 1 and 2.
  compile_expression("B2", bands);
  const auto program = compile_expression("B1 * B3", bands);
  EXPECT_EQ(bands, (std::vector<int32_t>{1, 0, 2}));
  EXPECT_EQ(render(program), "L1 L2 *");
}

TEST(ExpressionCompiler, EmitBinaryOpCodes) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"+", 0}, {"-", 1}, {"*", 2}, {"/", 3}, {">", 6}, {"<", 7},
      {">=", 8}, {"<=", 9}, {"==", 10}, {"!=", 11}};
  for (const auto& c : cases) {
    std::vector<Instruction> program;
    emit_binary_op(c.first, program);
    ASSERT_EQ(program.size(), 1u) << c.first;
    EXPECT_EQ(program[0].opcode, c.second) << c.first;
  }
  std::vector<Instruction> program;
  // Brackets, names, commas and a single "=" are not binary operators and emit nothing.
  for (const char* other : {"(", ")", "min", ",", "="}) emit_binary_op(other, program);
  EXPECT_TRUE(program.empty());
}

TEST(ExpressionCompiler, BadNumbersThrowTheParsersExceptions) {
  std::vector<int32_t> bands;
  // Number-parsing failures come out unchanged as the standard invalid_argument and out_of_range
  // exceptions. This includes a band number too large to parse.
  EXPECT_THROW(compile_expression(".", bands), std::invalid_argument);
  EXPECT_THROW(compile_expression(".x", bands), std::invalid_argument);
  EXPECT_THROW(compile_expression("1e999", bands), std::out_of_range);
  EXPECT_THROW(compile_expression("B123456789012", bands), std::out_of_range);
}

TEST(ExpressionChecks, TokensNotReadWholeAreNamed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"B1 + abc", "abc"}, {"sqrt(B1)", "sqrt"}, {"b1", "b1"},     {"B + 1", "B"},
      {"Bx", "Bx"},        {"B1, B2", ","},      {"!B1", "!"},     {"B1 = 2", "="},
      {"2.5km", "2.5km"},  {"B12x", "B12x"},     {"1e-3", "1e"},   {"B1 * 2 < = = 3", "="},
  };
  for (const auto& c : cases) {
    // The second argument is the source band count. A token the scanner did not read whole is
    // quoted exactly, so "1e-3" names "1e".
    EXPECT_EQ(find_expression_fault(c.first, 20), "Invalid token in expression: '" + c.second + "'")
        << c.first;
  }
  // Band numbers are one-based, so B20 is valid for a source of 20 bands.
  for (const char* sound : {"", "B1 * 2", "0x10 + 1e3", "(B1 >= .5) != B2", "B20"}) {
    EXPECT_EQ(find_expression_fault(sound, 20), "") << sound;
  }
}

TEST(ExpressionChecks, BandsOutsideTheSource) {
  EXPECT_EQ(find_expression_fault("B1 + B0", 3), "Band B0 is out of range: the source has 3 bands.");
  EXPECT_EQ(find_expression_fault("B3 + B4", 3), "Band B4 is out of range: the source has 3 bands.");
  // Leading zeros belong to the band number, so B003 is band 3 of 3 and is in range.
  EXPECT_EQ(find_expression_fault("B003", 3), "");
  // A bad token is reported before a band out of range.
  EXPECT_EQ(find_expression_fault("B9 + x", 3), "Invalid token in expression: 'x'");
}

TEST(ExpressionChecks, StackFaults) {
  auto fault = [](const std::string& expression) {
    std::vector<int32_t> bands;
    // The program check receives the text only to append it to its message.
    return find_program_fault(compile_expression(expression, bands), expression);
  };
  const std::string missing = "Expression is missing an operand: ";
  const std::string adjacent = "Expression has operands without an operator between them: ";
  // Faults anywhere in the text, also where the program would still leave
  // exactly one value on the stack.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"- 5", missing},          {"B1 +", missing},         {"* B1 B1", missing},
      {"B1 * * B2", missing},    {"(- B1)", missing},       {"B1 + ()", missing},
      {"B1 + ((", missing},      {"(B1 +) * 2", missing},   {"B1 > < 2", missing},
      {"B1 B2", adjacent},       {"B1 B1 - B1 *", adjacent}, {"B1 B1 -", adjacent},
      {"B1 (B2)", adjacent},     {"(B1) (B2)", adjacent},    {"2 B1 + 3", adjacent},
      {"B1 () B2", adjacent},
  };
  // Faults are found anywhere in the program, even when the final stack holds one value. "B1 B1 -
  // B1 *" ends with one value yet still has two adjacent operands.
  for (const auto& c : faults) EXPECT_EQ(fault(c.first), c.second + c.first) << c.first;
  // An empty text and "()" both compile to an empty program, which this check does not treat as a
  // fault.
  for (const char* sound : {"", "()", "(B1 - B2) / (B1 + B2)", "((B1))", "( B1 + 2",
                            "B1 + 2 ) * 3", "8 - 3 - 2", "B1 >= 2 != B2"}) {
    EXPECT_EQ(fault(sound), "") << sound;
  }

  // Right-nested sums keep every left operand on the stack.
  // 1 + (1 + (1 + ...)) loads every operand before its first add.
  auto nested = [](int operands) {
    std::string text = "1";
    for (int i = 1; i < operands; ++i) text = "1 + (" + text + ")";
    return text;
  };
  EXPECT_EQ(fault(nested(24)), "");
  const std::string deep = nested(25);
  EXPECT_EQ(fault(deep), "Expression is too deep: more than 24 stack entries: " + deep);
}
