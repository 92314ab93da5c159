#pragma once

#include "jinja/value.h"

#include <memory>
#include <string>
#include <vector>

namespace orvik::jinja {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
    enum class Kind {
        Const,    // value
        Name,     // name
        List,     // args
        Tuple,    // args
        Dict,     // args: key, value, key, value...
        Attr,     // args[0] . name
        Item,     // args[0] [ args[1] ]
        Slice,    // args[0] [ args[1] : args[2] : args[3] ], missing parts null
        Call,     // args[0] ( args[1..], kwargs )
        Filter,   // args[0] | name ( args[1..], kwargs ); args[0] null inside filter blocks
        Test,     // args[0] is [not] name ( args[1..], kwargs )
        Neg,      // - args[0]
        Pos,      // + args[0]
        Not,      // not args[0]
        And,      // args[0] and args[1]
        Or,       // args[0] or args[1]
        Binary,   // args[0] op args[1]
        Concat,   // args joined with ~
        Compare,  // args[0] ops[0] args[1] ops[1] args[2] ...
        CondExpr, // args[1] if args[0] else args[2] (args[2] may be null)
    };
    Kind kind;
    int line = 0;
    Value value;
    std::string name;
    std::vector<ExprPtr> args;
    std::vector<std::pair<std::string, ExprPtr>> kwargs;
    std::vector<std::string> ops;
    bool negated = false;
    int height = 1; // nodes on the longest path down to a leaf; the parser bounds it
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Stmt {
    enum class Kind {
        Text,        // text
        Print,       // expr
        If,          // conds[i] -> bodies[i]; elseBody
        For,         // target in expr [if cond] body [else elseBody]
        Set,         // target = expr
        SetBlock,    // target = rendered body | filters
        Macro,       // name(params = defaults) body
        CallBlock,   // expr (a call) with caller(params) = body
        FilterBlock, // body | filters
        Break,
        Continue,
    };
    Kind kind;
    int line = 0;
    std::string text;
    ExprPtr expr;
    ExprPtr target;
    ExprPtr cond;
    std::vector<ExprPtr> conds;
    std::vector<Body> bodies;
    Body body;
    Body elseBody;
    std::string name;
    std::vector<std::string> params;
    std::vector<ExprPtr> defaults; // one per param, null without a default
    std::vector<ExprPtr> filters;  // Filter nodes with a null subject
};

class Program {
public:
    std::string source;
    Body body;
};

} // namespace orvik::jinja
