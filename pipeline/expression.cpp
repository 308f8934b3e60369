/*
 * Turns band-math text into a postfix program and checks it before the kernel runs it.
 * tokenize_expression feeds the three other entry points: compile_expression runs a shunting-yard
 * pass that emits LOAD_BAND, PUSH_CONST and binary opcodes and records source bands in `bands`.
 * find_expression_fault checks that every token reads whole and every band lies in range, and
 * find_program_fault checks where operands stand in the tokens and how deep the program's stack
 * grows. The compiler skips what it cannot read, so compile_plan refuses the chain when either
 * check returns a message.
 */
#include "pipeline/expression.h"

#include <cstring>
#include <string>

namespace {

bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The nul test matters because std::strchr also finds the string's terminator, which would
// otherwise make a zero byte a delimiter.
bool is_delimiter(unsigned char c) { return c != 0 && std::strchr("!()*+,-/<=>", c) != nullptr; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_band_token(const std::string& t) { return t.size() >= 2 && t[0] == 'B' && is_digit(t[1]); }

bool is_number_token(const std::string& t) { return !t.empty() && (is_digit(t[0]) || t[0] == '.'); }

// Comparisons bind loosest, then + -, then * /; -1 for a non-operator.
int precedence(const std::string& t) {
  if (t == "*" || t == "/") return 2;
  if (t == "+" || t == "-") return 1;
  if (t == ">" || t == "<" || t == ">=" || t == "<=" || t == "==" || t == "!=") return 0;
  return -1;
}

// Returns the position of a 0-based band in `bands`, appending it on first use; for "B3 + B1 * B3"
// with `bands` empty, bands becomes {2, 0} and the slots read 0, 1, 0.
int32_t slot_of_band(int32_t index, std::vector<int32_t>& bands) {
  for (size_t i = 0; i < bands.size(); ++i) {
    if (bands[i] == index) return static_cast<int32_t>(i);
  }
  bands.push_back(index);
  return static_cast<int32_t>(bands.size() - 1);
}

}  // namespace

std::vector<std::string> tokenize_expression(const std::string& expression) {
  std::vector<std::string> raw;
  std::string current;
  for (char ch : expression) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Blanks only end the current token, while each delimiter also becomes a one-character token
    // of its own, so "B1>=2" splits into "B1", ">", "=", "2"; any other character, letters
    // included, joins the token being built.
    if (is_blank(c) || is_delimiter(c)) {
      if (!current.empty()) raw.push_back(current);
      current.clear();
      if (is_delimiter(c)) raw.emplace_back(1, ch);
    } else {
      current.push_back(ch);
    }
  }
  if (!current.empty()) raw.push_back(current);

  // Greedy from the left, so "< = =" becomes "<=" and "=".
  std::vector<std::string> merged;
  size_t i = 0;
  while (i < raw.size()) {
    if (i + 1 < raw.size()) {
      // Blanks are already gone here, so "> =" merges to ">=" as well; a lone "!" stays a token
      // that no check accepts.
      const std::string pair = raw[i] + raw[i + 1];
      if (pair == ">=" || pair == "<=" || pair == "==" || pair == "!=") {
        merged.push_back(pair);
        i += 2;
        continue;
      }
    }
    merged.push_back(raw[i]);
    ++i;
  }
  return merged;
}

void emit_binary_op(const std::string& token, std::vector<Instruction>& program) {
  static const struct {
    const char* token;
    AlgebraOpcode code;
  } kOperators[] = {{"+", ADD}, {"-", SUB}, {"*", MUL},  {"/", DIV},  {">", GT},
                    {"<", LT},  {">=", GE}, {"<=", LE}, {"==", EQ}, {"!=", NE}};
  for (const auto& op : kOperators) {
    if (token == op.token) {
      // Operators carry no constant and no band slot.
      program.push_back(Instruction{op.code, 0.0f, -1});
      return;
    }
  }
}

std::vector<Instruction> compile_expression(const std::string& expression,
                                            std::vector<int32_t>& bands) {
  std::vector<Instruction> program;
  std::vector<std::string> operators;  // the shunting-yard stack: operators and "("
  for (const std::string& token : tokenize_expression(expression)) {
    if (is_band_token(token)) {
      // "B1" is source band 0; stoi reads only the leading digits, so trailing text is left for
      // find_expression_fault to refuse.
      const int32_t index = std::stoi(token.substr(1)) - 1;
      program.push_back(Instruction{LOAD_BAND, 0.0f, slot_of_band(index, bands)});
    } else if (is_number_token(token)) {
      program.push_back(Instruction{PUSH_CONST, std::stof(token), -1});
    } else if (token == "(") {
      operators.push_back(token);
    } else if (token == ")") {
      while (!operators.empty() && operators.back() != "(") {
        emit_binary_op(operators.back(), program);
        operators.pop_back();
      }
      // Pops the matching "("; after a surplus ")" the stack is already empty and nothing more is
      // popped.
      if (!operators.empty()) operators.pop_back();
    } else if (precedence(token) >= 0) {
      const int p = precedence(token);
      // Popping on equal precedence makes operators left-associative: "B1 - B2 - B3" compiles to
      // B1 B2 - B3 -.
      while (!operators.empty() && operators.back() != "(" && precedence(operators.back()) >= p) {
        emit_binary_op(operators.back(), program);
        operators.pop_back();
      }
      operators.push_back(token);
    }
    // Any other token is skipped; find_expression_fault names it.
  }
  while (!operators.empty()) {
    // An unclosed "(" is dropped without emitting anything.
    if (operators.back() != "(") emit_binary_op(operators.back(), program);
    operators.pop_back();
  }
  return program;
}

std::string source_band_count(int32_t band_count) {
  return "the source has " + std::to_string(band_count) + (band_count == 1 ? " band." : " bands.");
}

std::string find_expression_fault(const std::string& expression, int32_t band_count) {
  const std::vector<std::string> tokens = tokenize_expression(expression);
  // Every token must be read whole: an operand with trailing characters or a
  // word would otherwise be silently shortened or dropped.
  for (const std::string& token : tokens) {
    bool whole = false;
    if (is_band_token(token)) {
      size_t used = 0;
      std::stoi(token.substr(1), &used);
      // The one is the leading 'B', so "B12" is whole and "B1x" is not.
      whole = used + 1 == token.size();
    } else if (is_number_token(token)) {
      size_t used = 0;
      std::stof(token, &used);
      whole = used == token.size();
    } else {
      whole = token == "(" || token == ")" || precedence(token) >= 0;
    }
    if (!whole) return "Invalid token in expression: '" + token + "'";
  }
  // Ranges are checked only after every token reads whole, so an unreadable token is reported
  // before any band outside 1..band_count, such as B0.
  for (const std::string& token : tokens) {
    if (!is_band_token(token)) continue;
    const int number = std::stoi(token.substr(1));
    if (number < 1 || number > band_count) {
      return "Band B" + std::to_string(number) + " is out of range: " +
             source_band_count(band_count);
    }
  }
  return {};
}

std::string find_program_fault(const std::vector<Instruction>& program,
                               const std::string& expression) {
  // The operand structure is checked on the tokens: the postfix program loses
  // where an operand stood, so "B1 B1 -" or "* B1 B1" would leave one value
  // on the stack and pass. Tokens the compiler skips are refused by
  // find_expression_fault before this runs.
  enum class Last { nothing, operand, binary, open };
  Last last = Last::nothing;
  std::vector<Last> before_open;  // what preceded each unclosed "("
  // What an operand would follow: an empty "(" passes the question outwards.
  auto preceding = [&] {
    // When the last token was "(", walks outwards past enclosing "(" to what stood before them; in
    // "B1 (B2", B2 finds the operand B1 and is refused as adjacent.
    for (size_t i = before_open.size(); last == Last::open && i > 0; --i) {
      if (before_open[i - 1] != Last::open) return before_open[i - 1];
    }
    return last;
  };
  const std::string missing = "Expression is missing an operand: " + expression;
  const std::string adjacent =
      "Expression has operands without an operator between them: " + expression;
  for (const std::string& token : tokenize_expression(expression)) {
    if (is_band_token(token) || is_number_token(token)) {
      if (preceding() == Last::operand) return adjacent;
      last = Last::operand;
    } else if (token == "(") {
      before_open.push_back(last);
      last = Last::open;
    } else if (token == ")") {
      // An operator right before ")", as in "(B1 +)", has no right operand.
      if (last == Last::binary) return missing;
      if (last == Last::open) {
        // Restores the state from before the "(", so "B1 () B2" is still refused as two adjacent
        // operands.
        last = before_open.back();  // "()" stands for nothing
        before_open.pop_back();
      } else if (!before_open.empty()) {
        before_open.pop_back();
      }
      // A surplus ")" closes nothing and changes nothing.
    } else if (precedence(token) >= 0) {
      if (last != Last::operand) return missing;
      last = Last::binary;
    }
  }
  // Catches a trailing operator, also one behind open brackets: "B1 + (" ends with the operator
  // before "(".
  if (preceding() == Last::binary) return missing;

  int depth = 0;
  int deepest = 0;
  for (const Instruction& ins : program) {
    // Every emitted operator pops two and pushes one.
    depth += ins.opcode == LOAD_BAND || ins.opcode == PUSH_CONST ? 1 : -1;
    // For "B1 + B2 * B3" the program B1 B2 B3 * + reaches depths 1, 2, 3, 2, 1, so deepest is 3.
    deepest = depth > deepest ? depth : deepest;
  }
  if (deepest > kAlgebraStackDepth) {
    return "Expression is too deep: more than " + std::to_string(kAlgebraStackDepth) +
           " stack entries: " + expression;
  }
  return {};
}
