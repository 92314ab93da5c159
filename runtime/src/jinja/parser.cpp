/*
 * Turns the token list into a tree of statements and expressions by recursive descent. parse()
 * normalises newlines, tokenises, and hands the tokens to a Parser, which moves one cursor forward
 * without backing up and looks ahead at most two tokens. Statement bodies recurse through
 * parseBody, which stops at an end tag its caller asked for; expressions descend through one
 * method per precedence level, down to literals and names. Expression nodes with children pass
 * through sealed(), which records and limits their height, while a counter limits the recursion.
 * The first error throws ChatTemplateError with a line, so no partial tree is returned.
 */
#include "jinja/parser.h"

#include "jinja/lexer.h"
#include "orvik/chat_template.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <initializer_list>

namespace orvik::jinja {

namespace {

using T = Token::Type;

// Templates nest far less than these; the caps keep hostile input from exhausting the stack.
// Parsing recurses at most kMaxNesting deep. Evaluating, copying and freeing an expression
// recurse as deep as its tree is high, which chains like `a + b + c ...` or `x.y.z ...` raise
// without any recursion in the parser, so every node's height is checked as it is built.
constexpr int kMaxNesting = 200;
constexpr int kMaxHeight = 256;

// Expects a token list that ends in End, as tokenize supplies: cur() indexes without a check and
// next() stays on the last token. References to tokens remain valid across next(), since t_ does
// not change after construction.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    Body parseTemplate() {
        // With no end tags to look for, parseBody returns only at the end of the template and
        // endTag stays empty. A stray endfor is reported as an unknown statement.
        std::string endTag;
        Body body = parseBody({}, endTag);
        return body;
    }

private:
    std::vector<Token> t_;
    size_t p_ = 0;
    int depth_ = 0;
    int loopDepth_ = 0; // for-loop bodies around the current statement, within one macro

    // A macro or call body starts outside every loop: break and continue cannot leave it.
    Body parseDetachedBody(std::initializer_list<std::string_view> endTags, std::string& endTag) {
        // Restored by hand. A throw in between skips the restore, which does no harm because
        // parse() then discards the Parser.
        int saved = loopDepth_;
        loopDepth_ = 0;
        Body body = parseBody(endTags, endTag);
        loopDepth_ = saved;
        return body;
    }

    // Counts guarded calls, not brackets in the source. One pair of parentheses passes six guards,
    // from parseTuple to parsePrimary, so a name printed at top level may sit in 32 pairs: 1 + 6 *
    // 33 = 199. A 33rd pair goes over 200.
    struct DepthGuard {
        Parser& parser;
        explicit DepthGuard(Parser& p) : parser(p) {
            if (++parser.depth_ > kMaxNesting)
                parser.fail("the template nests too deeply");
        }
        ~DepthGuard() { --parser.depth_; }
    };

    const Token& cur() const { return t_[p_]; }
    // Clamped to the last token, so looking ahead near the end of the template yields End.
    const Token& peek(size_t n = 1) const { return t_[std::min(p_ + n, t_.size() - 1)]; }
    void next() {
        if (p_ + 1 < t_.size())
            ++p_;
    }

    // Reports the cursor's line; failAt is for a construct whose tokens have already been passed.
    [[noreturn]] void fail(const std::string& message) const { failAt(cur().line, message); }
    [[noreturn]] static void failAt(int line, const std::string& message) {
        throw ChatTemplateError("Chat template syntax error at line " + std::to_string(line) + ": " +
                                message);
    }

    static std::string describe(const Token& tok) {
        switch (tok.type) {
        case T::Text:
            return "text";
        case T::VarBegin:
            return "'{{'";
        case T::VarEnd:
            return "'}}'";
        case T::BlockBegin:
            return "'{%'";
        case T::BlockEnd:
            return "'%}'";
        case T::End:
            return "end of template";
        // A string is named only by its kind, so its contents stay out of the message; names,
        // numbers and operators fall to the default and are shown.
        case T::String:
            return "string";
        default:
            return "'" + tok.text + "'";
        }
    }

    bool isOp(std::string_view op) const { return cur().type == T::Operator && cur().text == op; }
    bool isName(std::string_view name) const { return cur().type == T::Name && cur().text == name; }
    // Consumes the token only on a match, as skipName does, so both serve as tests for optional
    // tokens.
    bool skipOp(std::string_view op) {
        if (!isOp(op))
            return false;
        next();
        return true;
    }
    bool skipName(std::string_view name) {
        if (!isName(name))
            return false;
        next();
        return true;
    }
    void expectOp(std::string_view op) {
        if (!skipOp(op))
            fail("expected '" + std::string(op) + "', got " + describe(cur()));
    }
    void expectName(std::string_view name) {
        if (!skipName(name))
            fail("expected '" + std::string(name) + "', got " + describe(cur()));
    }
    std::string expectIdentifier() {
        if (cur().type != T::Name)
            fail("expected a name, got " + describe(cur()));
        std::string n = cur().text;
        next();
        return n;
    }
    void expectBlockEnd() {
        if (cur().type != T::BlockEnd)
            fail("expected end of statement block, got " + describe(cur()));
        next();
    }

    // Leaves the height at Expr's initial value. Names and constants are returned like that; a
    // node that is given children has to go through sealed() afterwards.
    ExprPtr make(Expr::Kind kind, int line) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->line = line;
        return e;
    }

    // Sets the height of a node whose children are all in place.
    ExprPtr sealed(ExprPtr e) const {
        // Children can be null and then add no height: a missing else, an omitted slice bound, or
        // the subject of a filter named in a block tag.
        int below = 0;
        for (const auto& a : e->args)
            if (a)
                below = std::max(below, a->height);
        for (const auto& [key, a] : e->kwargs)
            if (a)
                below = std::max(below, a->height);
        e->height = below + 1;
        if (e->height > kMaxHeight)
            failAt(e->line, "the template nests too deeply");
        return e;
    }

    // ---- statements ----

    Body parseBody(std::initializer_list<std::string_view> endTags, std::string& endTag) {
        // On an end tag only the name is consumed. The caller reads the rest, such as an elif
        // condition, and then the block end; endTag tells it which of several names was found.
        DepthGuard guard(*this);
        Body body;
        while (true) {
            const Token& tok = cur();
            if (tok.type == T::End) {
                if (endTags.size() == 0)
                    return body;
                std::string expected;
                for (auto t : endTags)
                    expected += (expected.empty() ? "'" : " or '") + std::string(t) + "'";
                fail("unexpected end of template, expected " + expected);
            }
            if (tok.type == T::Text) {
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::Kind::Text;
                s->line = tok.line;
                s->text = tok.text;
                body.push_back(std::move(s));
                next();
            } else if (tok.type == T::VarBegin) {
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::Kind::Print;
                s->line = tok.line;
                next();
                s->expr = parseTuple(true, false, {});
                if (cur().type != T::VarEnd)
                    fail("expected end of print statement, got " + describe(cur()));
                next();
                body.push_back(std::move(s));
            } else if (tok.type == T::BlockBegin) {
                next();
                if (cur().type != T::Name)
                    fail("expected a statement name, got " + describe(cur()));
                // Only the end tags of the innermost open body are tried. An endfor inside an open
                // if therefore reaches parseStatement and fails there as unknown.
                for (auto t : endTags)
                    if (cur().text == t) {
                        endTag = cur().text;
                        next();
                        return body;
                    }
                body.push_back(parseStatement());
            } else {
                fail("unexpected " + describe(tok));
            }
        }
    }

    // Entered with the cursor on the statement's name and left behind the block end of its last
    // tag, so parseBody can go on with the next token.
    StmtPtr parseStatement() {
        auto s = std::make_unique<Stmt>();
        s->line = cur().line;
        std::string name = cur().text;
        next();
        std::string endTag;
        if (name == "if") {
            s->kind = Stmt::Kind::If;
            s->conds.push_back(parseTuple(false, false, {}));
            expectBlockEnd();
            while (true) {
                // conds[i] belongs to bodies[i]: a chain of if, elif and else gives two
                // conditions, two bodies and the elseBody. An elif loops for another pair; after
                // else or a direct endif, only the block end of endif is left to read.
                s->bodies.push_back(parseBody({"elif", "else", "endif"}, endTag));
                if (endTag == "elif") {
                    s->conds.push_back(parseTuple(false, false, {}));
                    expectBlockEnd();
                    continue;
                }
                if (endTag == "else") {
                    expectBlockEnd();
                    s->elseBody = parseBody({"endif"}, endTag);
                }
                break;
            }
            expectBlockEnd();
        } else if (name == "for") {
            s->kind = Stmt::Kind::For;
            s->target = parseAssignTarget(false, {"in"});
            expectName("in");
            // Parsed without the inline conditional, so that in "for x in xs if x" the if is left
            // for the loop's own condition below.
            s->expr = parseTuple(false, false, {"recursive"});
            if (skipName("if"))
                s->cond = parseExpression(true);
            if (isName("recursive"))
                fail("recursive loops are not supported");
            expectBlockEnd();
            // Raised for the body alone. A break in the loop's else part belongs to an enclosing
            // loop, or is an error if there is none.
            ++loopDepth_;
            s->body = parseBody({"endfor", "else"}, endTag);
            --loopDepth_;
            if (endTag == "else") {
                expectBlockEnd();
                s->elseBody = parseBody({"endfor"}, endTag);
            }
            expectBlockEnd();
        } else if (name == "set") {
            s->target = parseAssignTarget(true, {});
            // The '=' decides between the two forms: "set x = 1" has its value in the tag, while
            // "set x" goes on to endset and may name filters.
            if (skipOp("=")) {
                s->kind = Stmt::Kind::Set;
                s->expr = parseTuple(true, false, {});
                expectBlockEnd();
            } else {
                s->kind = Stmt::Kind::SetBlock;
                // Multiple names make the target a Tuple, which has no meaning for a single block
                // of text.
                if (s->target->kind != Expr::Kind::Name && s->target->kind != Expr::Kind::Attr)
                    failAt(s->line, "a block assignment takes one name");
                parseFilterChain(s->filters, false);
                expectBlockEnd();
                s->body = parseBody({"endset"}, endTag);
                expectBlockEnd();
            }
        } else if (name == "macro") {
            s->kind = Stmt::Kind::Macro;
            s->name = expectIdentifier();
            parseSignature(*s);
            expectBlockEnd();
            s->body = parseDetachedBody({"endmacro"}, endTag);
            expectBlockEnd();
        } else if (name == "call") {
            s->kind = Stmt::Kind::CallBlock;
            // A '(' straight after the word opens the parameter list of the body, as in
            // "call(item) listing()"; the call itself comes after it.
            if (isOp("("))
                parseSignature(*s);
            s->expr = parseExpression(true);
            // Tests the root of the expression, so "call f()|upper" is refused: its root is a
            // Filter.
            if (s->expr->kind != Expr::Kind::Call)
                failAt(s->line, "expected a call after 'call'");
            expectBlockEnd();
            s->body = parseDetachedBody({"endcall"}, endTag);
            expectBlockEnd();
        } else if (name == "filter") {
            s->kind = Stmt::Kind::FilterBlock;
            parseFilterChain(s->filters, true);
            expectBlockEnd();
            s->body = parseBody({"endfilter"}, endTag);
            expectBlockEnd();
        } else if (name == "generation") {
            // Marks the assistant's text for training masks; renders its body unchanged.
            s->kind = Stmt::Kind::If;
            // Built as an if whose single condition is the constant true, so it needs no statement
            // kind of its own.
            auto yes = make(Expr::Kind::Const, s->line);
            yes->value = Value(true);
            s->conds.push_back(std::move(yes));
            expectBlockEnd();
            s->bodies.push_back(parseBody({"endgeneration"}, endTag));
            expectBlockEnd();
        } else if (name == "break" || name == "continue") {
            s->kind = name == "break" ? Stmt::Kind::Break : Stmt::Kind::Continue;
            // Checked while parsing, so a misplaced break fails even in a branch that would not
            // run.
            if (loopDepth_ == 0)
                failAt(s->line, "'" + name + "' outside of a loop");
            expectBlockEnd();
        } else if (name == "include" || name == "import" || name == "from" || name == "extends" ||
                   name == "block") {
            failAt(s->line, "'" + name + "' is not allowed: chat templates load no other templates");
        } else {
            failAt(s->line, "unknown statement '" + name + "'");
        }
        return s;
    }

    void parseSignature(Stmt& s) {
        // params and defaults grow together, with a null default where a parameter has none: (a,
        // b=1) gives the defaults null and 1.
        expectOp("(");
        while (!isOp(")")) {
            // A comma is required from the second parameter on; the test after it lets a trailing
            // comma pass.
            if (!s.params.empty())
                expectOp(",");
            if (isOp(")"))
                break;
            s.params.push_back(expectIdentifier());
            // Looking at the last default is enough: once one is present, each later parameter
            // must have its own, so (a=1, b) fails at b.
            if (skipOp("="))
                s.defaults.push_back(parseExpression(true));
            else if (!s.defaults.empty() && s.defaults.back())
                fail("a parameter without a default follows one with a default");
            else
                s.defaults.push_back(nullptr);
        }
        next();
    }

    // startInline stands in for the first '|': a filter block names its first filter directly, a
    // block set writes it behind a pipe. The filters get a null subject, since the text they apply
    // to exists only at rendering.
    void parseFilterChain(std::vector<ExprPtr>& filters, bool startInline) {
        while (startInline || isOp("|")) {
            if (!startInline)
                next();
            startInline = false;
            filters.push_back(parseFilterCall(nullptr));
        }
    }

    ExprPtr parseAssignTarget(bool withNamespace, std::initializer_list<std::string_view> endNames) {
        int line = cur().line;
        // Three tokens are checked before one is consumed, so a plain name falls through to the
        // list below with the cursor unmoved.
        if (withNamespace && cur().type == T::Name && peek().type == T::Operator && peek().text == "." &&
            peek(2).type == T::Name) {
            auto ns = make(Expr::Kind::Name, line);
            ns->name = cur().text;
            next();
            next();
            auto attr = make(Expr::Kind::Attr, line);
            attr->name = cur().text;
            attr->args.push_back(std::move(ns));
            next();
            return sealed(std::move(attr));
        }
        std::vector<ExprPtr> items;
        bool tuple = false;
        while (true) {
            if (!items.empty())
                expectOp(",");
            // Accepts a trailing comma: in "set a, = x" the target is a Tuple of one name, while
            // "set a = x" gives the bare Name.
            if (isTupleEnd(endNames) || isOp("="))
                break;
            if (cur().type != T::Name)
                fail("cannot assign to " + describe(cur()));
            auto n = make(Expr::Kind::Name, cur().line);
            n->name = cur().text;
            next();
            items.push_back(std::move(n));
            if (isOp(","))
                tuple = true;
            else
                break;
        }
        if (items.empty())
            fail("expected an assignment target");
        if (!tuple)
            return std::move(items.front());
        auto t = make(Expr::Kind::Tuple, line);
        t->args = std::move(items);
        return sealed(std::move(t));
    }

    // ---- expressions ----

    bool isTupleEnd(std::initializer_list<std::string_view> endNames) const {
        // Tells whether the list of items stops here, which is how a trailing comma is accepted.
        // endNames adds the words that stop it in the current statement.
        const Token& tok = cur();
        if (tok.type == T::VarEnd || tok.type == T::BlockEnd || tok.type == T::End)
            return true;
        if (tok.type == T::Operator && tok.text == ")")
            return true;
        if (tok.type == T::Name)
            for (auto n : endNames)
                if (tok.text == n)
                    return true;
        return false;
    }

    ExprPtr parseTuple(bool withCondExpr, bool explicitParens,
                       std::initializer_list<std::string_view> endNames) {
        DepthGuard guard(*this);
        // The comma makes the tuple, not the parentheses: (a) returns a itself and (a,) a Tuple of
        // one. An empty () is a Tuple of none, but without explicit parentheses an empty list is
        // an error.
        int line = cur().line;
        std::vector<ExprPtr> items;
        bool tuple = false;
        while (true) {
            if (!items.empty())
                expectOp(",");
            if (isTupleEnd(endNames))
                break;
            items.push_back(parseExpression(withCondExpr));
            if (isOp(","))
                tuple = true;
            else
                break;
        }
        if (!tuple) {
            if (!items.empty())
                return std::move(items.front());
            if (!explicitParens)
                fail("expected an expression, got " + describe(cur()));
        }
        auto t = make(Expr::Kind::Tuple, line);
        t->args = std::move(items);
        return sealed(std::move(t));
    }

    ExprPtr parseExpression(bool withCondExpr) {
        DepthGuard guard(*this);
        // The levels below run from loose to tight: or, and, not, comparison, + and -, ~, then * /
        // // %, then **, and last an operand with its sign, postfixes, filters and tests. Each
        // level reads its operands from the next one, so a + b * c groups as a + (b * c).
        return withCondExpr ? parseCondExpr() : parseOr();
    }

    ExprPtr parseCondExpr() {
        DepthGuard guard(*this);
        ExprPtr expr = parseOr();
        while (isName("if")) {
            int line = cur().line;
            next();
            auto c = make(Expr::Kind::CondExpr, line);
            // args hold condition, value and alternative, which is not the source order. The
            // alternative recurses, so "x if a else y if b else z" nests to the right as [a, x,
            // [b, y, z]]; without an else it is null.
            c->args.push_back(parseOr());
            c->args.push_back(std::move(expr));
            c->args.push_back(skipName("else") ? parseCondExpr() : nullptr);
            expr = sealed(std::move(c));
        }
        return expr;
    }

    ExprPtr binary(Expr::Kind kind, int line, ExprPtr a, ExprPtr b, std::string op = {}) {
        auto e = make(kind, line);
        // Left empty for Or and And, whose kind already names the operation.
        e->name = std::move(op);
        e->args.push_back(std::move(a));
        e->args.push_back(std::move(b));
        return sealed(std::move(e));
    }

    ExprPtr parseOr() {
        ExprPtr left = parseAnd();
        while (isName("or")) {
            int line = cur().line;
            next();
            // Folding into left groups a or b or c as (a or b) or c. Each link adds a level of
            // height without recursion here, which is why sealed() has to check it.
            left = binary(Expr::Kind::Or, line, std::move(left), parseAnd());
        }
        return left;
    }

    ExprPtr parseAnd() {
        ExprPtr left = parseNot();
        while (isName("and")) {
            int line = cur().line;
            next();
            left = binary(Expr::Kind::And, line, std::move(left), parseNot());
        }
        return left;
    }

    ExprPtr parseNot() {
        DepthGuard guard(*this);
        if (isName("not")) {
            auto e = make(Expr::Kind::Not, cur().line);
            next();
            // The operand reaches down to a whole comparison, so "not a in b" groups as not (a in
            // b).
            e->args.push_back(parseNot());
            return sealed(std::move(e));
        }
        return parseCompare();
    }

    ExprPtr parseCompare() {
        int line = cur().line;
        ExprPtr first = parseMath1();
        // One node holds a whole chain: a < b <= c gives args [a, b, c] and ops [<, <=], with
        // ops[i] between args[i] and args[i + 1]. Without an operator the node is dropped and the
        // operand returned as it was.
        auto cmp = make(Expr::Kind::Compare, line);
        cmp->args.push_back(std::move(first));
        while (true) {
            if (cur().type == T::Operator &&
                (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == "<=" ||
                 cur().text == ">" || cur().text == ">=")) {
                cmp->ops.push_back(cur().text);
                next();
            } else if (isName("in")) {
                cmp->ops.push_back("in");
                next();
            } else if (isName("not") && peek().type == T::Name && peek().text == "in") {
                // Two tokens become one operator. A not without in behind it ends the comparison
                // instead.
                cmp->ops.push_back("not in");
                next();
                next();
            } else {
                break;
            }
            cmp->args.push_back(parseMath1());
        }
        if (cmp->ops.empty())
            return std::move(cmp->args.front());
        return sealed(std::move(cmp));
    }

    ExprPtr parseMath1() {
        ExprPtr left = parseConcat();
        while (isOp("+") || isOp("-")) {
            std::string op = cur().text;
            int line = cur().line;
            next();
            // Left-associative, which matters for subtraction: 9 - 3 - 2 groups as (9 - 3) - 2,
            // that is 4.
            left = binary(Expr::Kind::Binary, line, std::move(left), parseConcat(), op);
        }
        return left;
    }

    ExprPtr parseConcat() {
        int line = cur().line;
        ExprPtr first = parseMath2();
        if (!isOp("~"))
            return first;
        // All parts of a ~ b ~ c go into one node, so a long chain adds one level of height and
        // not one per operator. ~ binds tighter than +, so a + b ~ c groups as a + (b ~ c).
        auto c = make(Expr::Kind::Concat, line);
        c->args.push_back(std::move(first));
        while (skipOp("~"))
            c->args.push_back(parseMath2());
        return sealed(std::move(c));
    }

    ExprPtr parseMath2() {
        ExprPtr left = parsePow();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            std::string op = cur().text;
            int line = cur().line;
            next();
            left = binary(Expr::Kind::Binary, line, std::move(left), parsePow(), op);
        }
        return left;
    }

    ExprPtr parsePow() {
        // Groups to the left, and signs bind first: 2 ** 3 ** 2 is (2 ** 3) ** 2, that is 64, and
        // -2 ** 2 is (-2) ** 2, that is 4.
        ExprPtr left = parseUnary(true);
        while (isOp("**")) {
            int line = cur().line;
            next();
            left = binary(Expr::Kind::Binary, line, std::move(left), parseUnary(true), "**");
        }
        return left;
    }

    ExprPtr parseUnary(bool withFilter) {
        DepthGuard guard(*this);
        int line = cur().line;
        ExprPtr node;
        if (isOp("-") || isOp("+")) {
            auto kind = isOp("-") ? Expr::Kind::Neg : Expr::Kind::Pos;
            next();
            node = make(kind, line);
            // The operand is read without filters, which then apply to the signed value: -x|abs
            // groups as (-x)|abs. Postfixes bind tighter than the sign, so -x.y is -(x.y).
            node->args.push_back(parseUnary(false));
            node = sealed(std::move(node));
        } else {
            node = parsePrimary();
        }
        node = parsePostfix(std::move(node));
        if (withFilter)
            node = parseFilterExpr(std::move(node));
        return node;
    }

    ExprPtr parsePrimary() {
        DepthGuard guard(*this);
        const Token& tok = cur();
        int line = tok.line;
        if (tok.type == T::Name) {
            // Starts as a constant and turns into a Name unless the word is one of the six literal
            // spellings.
            auto e = make(Expr::Kind::Const, line);
            if (tok.text == "true" || tok.text == "True")
                e->value = Value(true);
            else if (tok.text == "false" || tok.text == "False")
                e->value = Value(false);
            else if (tok.text == "none" || tok.text == "None")
                e->value = Value::none();
            else {
                e->kind = Expr::Kind::Name;
                e->name = tok.text;
            }
            next();
            return e;
        }
        if (tok.type == T::String) {
            std::string s;
            // Adjacent literals join into one, as in Python: 'a' 'b' gives "ab".
            while (cur().type == T::String) {
                s += cur().text;
                next();
            }
            auto e = make(Expr::Kind::Const, line);
            e->value = Value(std::move(s));
            return e;
        }
        if (tok.type == T::Integer || tok.type == T::Float) {
            auto e = make(Expr::Kind::Const, line);
            if (tok.type == T::Integer) {
                int64_t v = 0;
                auto r = std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), v);
                // The lexer passes at least one digit and nothing else, so the error left is
                // overflow: above 9223372036854775807 the literal becomes a floating-point value.
                if (r.ec != std::errc())
                    e->value = Value(std::strtod(tok.text.c_str(), nullptr));
                else
                    e->value = Value(v);
            } else {
                e->value = Value(std::strtod(tok.text.c_str(), nullptr));
            }
            next();
            return e;
        }
        if (isOp("(")) {
            next();
            // Parentheses leave no node of their own: a single expression comes back as it is, and
            // only a comma or an empty pair gives a Tuple.
            ExprPtr e = parseTuple(true, true, {});
            expectOp(")");
            return e;
        }
        if (isOp("[")) {
            next();
            auto e = make(Expr::Kind::List, line);
            while (!isOp("]")) {
                if (!e->args.empty())
                    expectOp(",");
                // Reached after a comma, so [1, 2,] is a list of two.
                if (isOp("]"))
                    break;
                e->args.push_back(parseExpression(true));
            }
            next();
            return sealed(std::move(e));
        }
        if (isOp("{")) {
            next();
            auto e = make(Expr::Kind::Dict, line);
            while (!isOp("}")) {
                if (!e->args.empty())
                    expectOp(",");
                if (isOp("}"))
                    break;
                // Keys and values alternate in args, so pair i sits at 2 * i and 2 * i + 1.
                e->args.push_back(parseExpression(true));
                expectOp(":");
                e->args.push_back(parseExpression(true));
            }
            next();
            return sealed(std::move(e));
        }
        fail("unexpected " + describe(tok));
    }

    ExprPtr parsePostfix(ExprPtr node) {
        // Loops instead of recursing, so a long chain of attributes is bounded by its height in
        // sealed() and not by the depth counter.
        while (true) {
            if (isOp(".") || isOp("["))
                node = parseSubscript(std::move(node));
            else if (isOp("("))
                node = parseCall(std::move(node));
            else
                return node;
        }
    }

    ExprPtr parseFilterExpr(ExprPtr node) {
        // Filters and tests bind tighter than arithmetic: a + b|f groups as a + (b|f), and "a + b
        // is odd" as a + (b is odd). A '(' met here calls the result of the filter or test before
        // it.
        while (true) {
            if (isOp("|")) {
                next();
                node = parseFilterCall(std::move(node));
            } else if (isName("is")) {
                node = parseTest(std::move(node));
            } else if (isOp("(")) {
                node = parseCall(std::move(node));
            } else {
                return node;
            }
        }
    }

    ExprPtr parseSubscript(ExprPtr node) {
        int line = cur().line;
        if (skipOp(".")) {
            if (cur().type == T::Name) {
                auto e = make(Expr::Kind::Attr, line);
                e->name = cur().text;
                e->args.push_back(std::move(node));
                next();
                return sealed(std::move(e));
            }
            if (cur().type == T::Integer) {
                // x.0 is built like the subscript x[0], with a constant integer as key.
                auto e = make(Expr::Kind::Item, line);
                e->args.push_back(std::move(node));
                auto idx = make(Expr::Kind::Const, line);
                idx->value = Value(int64_t(std::strtoll(cur().text.c_str(), nullptr, 10)));
                e->args.push_back(std::move(idx));
                next();
                return sealed(std::move(e));
            }
            fail("expected a name after '.', got " + describe(cur()));
        }
        expectOp("[");
        std::vector<ExprPtr> parts;
        bool tuple = false;
        while (!isOp("]")) {
            if (!parts.empty()) {
                expectOp(",");
                // A comma makes the key a tuple even with one part, as in x[a,].
                tuple = true;
                if (isOp("]"))
                    break;
            }
            parts.push_back(parseSubscribed());
        }
        next();
        if (parts.empty())
            fail("expected a subscript");
        auto e = make(Expr::Kind::Item, line);
        if (parts.size() == 1 && !tuple && parts.front()->kind == Expr::Kind::Slice) {
            // The Slice node is itself the result. The object goes in front, so args become
            // object, start, stop and step. The node was sealed without the object, which may be
            // higher than the bounds, so it is sealed again.
            parts.front()->args.insert(parts.front()->args.begin(), std::move(node));
            return sealed(std::move(parts.front()));
        }
        for (const auto& part : parts)
            if (part->kind == Expr::Kind::Slice)
                failAt(line, "a slice cannot be part of a tuple subscript");
        e->args.push_back(std::move(node));
        if (parts.size() == 1 && !tuple) {
            e->args.push_back(std::move(parts.front()));
        } else {
            auto t = make(Expr::Kind::Tuple, line);
            t->args = std::move(parts);
            e->args.push_back(sealed(std::move(t)));
        }
        return sealed(std::move(e));
    }

    // One subscript: an expression or a slice start:stop:step. A slice comes back as a Slice node
    // whose object is filled in by the caller.
    ExprPtr parseSubscribed() {
        int line = cur().line;
        ExprPtr start;
        if (!isOp(":")) {
            start = parseExpression(true);
            if (!isOp(":"))
                return start;
        }
        next();
        auto s = make(Expr::Kind::Slice, line);
        // Omitted parts are stored as null so that the positions hold: [1:3] gives 1, 3, null and
        // [::2] gives null, null, 2.
        s->args.push_back(std::move(start));
        s->args.push_back(isOp("]") || isOp(",") || isOp(":") ? nullptr : parseExpression(true));
        ExprPtr step;
        // skipOp comes first so that the second colon is consumed even when no step follows it, as
        // in [1:2:].
        if (skipOp(":") && !isOp("]") && !isOp(","))
            step = parseExpression(true);
        s->args.push_back(std::move(step));
        return sealed(std::move(s));
    }

    void parseArgs(Expr& e) {
        expectOp("(");
        // A flag is needed because e.args cannot tell: it already holds the callee or the subject.
        bool first = true;
        while (!isOp(")")) {
            if (!first)
                expectOp(",");
            first = false;
            if (isOp(")"))
                break;
            if (isOp("*") || isOp("**"))
                fail("argument unpacking is not supported");
            // The lexer reads == as one token, so f(a == b) is not taken for a keyword argument.
            if (cur().type == T::Name && peek().type == T::Operator && peek().text == "=") {
                std::string key = cur().text;
                next();
                next();
                e.kwargs.emplace_back(std::move(key), parseExpression(true));
            } else {
                if (!e.kwargs.empty())
                    fail("a positional argument follows a keyword argument");
                e.args.push_back(parseExpression(true));
            }
        }
        next();
    }

    ExprPtr parseCall(ExprPtr node) {
        auto e = make(Expr::Kind::Call, cur().line);
        // The callee has to be in place before parseArgs appends, so that the call's own arguments
        // start at index 1.
        e->args.push_back(std::move(node));
        parseArgs(*e);
        return sealed(std::move(e));
    }

    std::string dottedName() {
        std::string name = expectIdentifier();
        // The dot belongs to the name: x|a.b applies one filter called a.b, and does not take
        // attribute b of what a returns.
        while (isOp(".") && peek().type == T::Name) {
            next();
            name += "." + cur().text;
            next();
        }
        return name;
    }

    ExprPtr parseFilterCall(ExprPtr subject) {
        auto e = make(Expr::Kind::Filter, cur().line);
        e->name = dottedName();
        // Stored even when null, which keeps the filter's own arguments starting at index 1.
        e->args.push_back(std::move(subject));
        if (isOp("("))
            parseArgs(*e);
        return sealed(std::move(e));
    }

    ExprPtr parseTest(ExprPtr subject) {
        auto e = make(Expr::Kind::Test, cur().line);
        next(); // is
        // The negation is kept as a flag on the node, not as a Not node around it, and so adds no
        // height.
        if (skipName("not"))
            e->negated = true;
        e->name = dottedName();
        e->args.push_back(std::move(subject));
        const Token& tok = cur();
        // One argument may stand without parentheses, as in "x is divisibleby 3". The words else,
        // or and and start no argument, since they continue the surrounding expression, as in "x
        // is defined and y".
        if (isOp("(")) {
            parseArgs(*e);
        } else if ((tok.type == T::Name && tok.text != "else" && tok.text != "or" && tok.text != "and") ||
                   tok.type == T::String || tok.type == T::Integer || tok.type == T::Float || isOp("[") ||
                   isOp("{")) {
            // Only a primary and its postfixes are read, so an operator behind them takes the
            // test's result: "x is eq 3 + 1" groups as (x is eq 3) + 1.
            ExprPtr arg = parsePrimary();
            e->args.push_back(parsePostfix(std::move(arg)));
        }
        return sealed(std::move(e));
    }
};

} // namespace

std::shared_ptr<Program> parse(std::string source) {
    auto program = std::make_shared<Program>();
    program->source = std::move(source);
    // The program keeps the text as it was given, while the tokens come from a normalised copy.
    // That copy is a temporary which lasts until the end of this statement; this suffices because
    // tokens own their text.
    Parser parser(tokenize(normalizeNewlines(program->source)));
    program->body = parser.parseTemplate();
    return program;
}

} // namespace orvik::jinja
