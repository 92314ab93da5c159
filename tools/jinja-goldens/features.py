"""Small templates that exercise one engine feature each; record.py renders them."""

FEATURES = [
    {"name": "whitespace_control", "history": "multi", "template": """
{%- for m in messages %}
  [{{- m.role -}}]
    {{ m.content }}
  {%+ if loop.last %}LAST{% endif %}
{% endfor -%}
  tail  {#- comment -#}  end
  {# a comment on its own line #}
after
"""},
    {"name": "trim_and_lstrip", "vars": {"x": 1}, "template": "a\n  {% if x %}\n  b\n  {% endif %}\n  c {% if x %}d{% endif %}\n{{ x }}  {% if x %}e{% endif %}\n"},
    {"name": "raw", "template": "a\n  {% raw %}\n  x {{ y }} {% if %}\n  {% endraw %}\nb {%- raw -%}  q  {%- endraw -%} c"},
    {"name": "loop_vars", "vars": {"xs": ["a", "b", "c"]}, "template":
        "{% for x in xs %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}"
        "{{ loop.first }}{{ loop.last }}{{ loop.length }}<{{ loop.previtem }}|{{ loop.nextitem }}>"
        "{{ loop.cycle('odd', 'even') }};{% endfor %}"},
    {"name": "for_else_and_filter", "vars": {"xs": [1, 2, 3, 4, 5, 6], "empty": []}, "template":
        "{% for x in xs if x is even %}{{ x }}/{{ loop.length }}{% if not loop.last %},{% endif %}{% endfor %}|"
        "{% for x in empty %}never{% else %}empty{% endfor %}|"
        "{% for x in xs if x > 10 %}never{% else %}none matched{% endfor %}"},
    {"name": "loop_controls", "template":
        "{% for i in range(10) %}{% if i == 2 %}{% continue %}{% endif %}{% if i == 5 %}{% break %}{% endif %}{{ i }}{% endfor %}"},
    {"name": "scoping", "template":
        "{% set x = 0 %}{% for i in range(3) %}{{ x }}{% set x = i %}{{ x }}|{% endfor %}{{ x }}"
        "{% set ns = namespace(total=0, seen=[]) %}{% for i in range(4) %}{% set ns.total = ns.total + i %}"
        "{% set ns.seen = ns.seen + [i] %}{% endfor %} {{ ns.total }} {{ ns.seen }}"},
    {"name": "set_block", "template":
        "{% set greeting %}  Hello {{ 'World' }}  {% endset %}[{{ greeting }}]"
        "{% set shout | trim | upper %}  quiet  {% endset %}[{{ shout }}]"},
    {"name": "macro_and_call", "template":
        "{% macro tag(name, body='empty', sep=': ') %}<{{ name }}{{ sep }}{{ body }}>{% endmacro %}"
        "{{ tag('a') }}{{ tag('b', 'x') }}{{ tag('c', sep='=', body='y') }}"
        "{% macro wrap(title) %}[{{ title }}:{{ caller() }}]{% endmacro %}"
        "{% call wrap('t') %}inside {{ 1 + 1 }}{% endcall %}"
        "{% macro each(items) %}{% for i in items %}{{ caller(i) }}{% endfor %}{% endmacro %}"
        "{% call(item) each([1, 2]) %}({{ item }}){% endcall %}"
        "{% macro count(n) %}{% if n > 0 %}{{ n }}{{ count(n - 1) }}{% endif %}{% endmacro %}{{ count(4) }}"},
    {"name": "filter_block", "template": "{% filter upper %}shout {{ 'this' }}{% endfilter %}|{% filter trim %}   x   {% endfilter %}"},
    {"name": "literals_and_access", "vars": {"d": {"a": {"b": [10, 20, 30]}, "items": "key"}}, "template":
        "{{ [1, 'two', 3.5, none, true, false] }} {{ {'k': 'v', 'n': 1} }} {{ (1,) }} {{ (1, 2) }} {{ () }}\n"
        "{{ d.a.b[1] }} {{ d['a']['b'][-1] }} {{ d.a.b.0 }} {{ d['items'] }} {{ d.missing }}|{{ d.a.missing is defined }}\n"
        "{{ 'abcdef'[1:4] }} {{ 'abcdef'[::-1] }} {{ 'abcdef'[::2] }} {{ [1, 2, 3, 4][1:] }} {{ [1, 2, 3][:-1] }} {{ 'héllo'[1] }}"},
    {"name": "operators", "template":
        "{{ 7 / 2 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }}\n"
        "{{ 0.1 + 0.2 }} {{ 1e100 }} {{ 1.0 }} {{ 3.0 * 2 }} {{ 1 / 3 }} {{ 2.5e-5 }} {{ 123456789012345678 }} {{ 1e16 }} {{ 1e15 }}\n"
        "{{ 'a' ~ 1 ~ none ~ true }} {{ 'ab' * 3 }} {{ [0] * 3 }} {{ 'x' + 'y' }} {{ [1] + [2] }} {{ -3 }} {{ -(2 + 3) }} {{ -2 | abs }}\n"
        "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 1 == 1.0 }} {{ 'a' != 'b' }} {{ 'b' >= 'a' }} {{ [1, 2] == [1, 2] }} {{ true == 1 }}\n"
        "{{ 'ell' in 'hello' }} {{ 2 in [1, 2] }} {{ 'k' in {'k': 1} }} {{ 3 not in [1, 2] }} {{ not true }} {{ 1 and 'x' }} {{ 0 or 'y' }} {{ none or 0 }}\n"
        "{{ 'yes' if 1 else 'no' }} {{ 'yes' if 0 else 'no' }} [{{ 'only' if false }}] {{ '%s is %d' % ('x', 3) }} {{ '%05.2f|%-4s|' % (3.14159, 'ab') }}"},
    {"name": "tests", "vars": {"n": None, "s": "x", "i": 3, "f": 2.5, "b": True, "l": [1], "d": {"a": 1}}, "template":
        "{% for v in [n, s, i, f, b, l, d, u] %}"
        "{{ v is defined }}{{ v is undefined }}{{ v is none }}{{ v is string }}{{ v is number }}{{ v is integer }}"
        "{{ v is float }}{{ v is mapping }}{{ v is sequence }}{{ v is iterable }}{{ v is boolean }}{{ v is true }}{{ v is false }}"
        "{{ v is callable }}\n{% endfor %}"
        "{{ 4 is even }}{{ 3 is odd }}{{ 9 is divisibleby 3 }}{{ 9 is divisibleby(4) }}{{ 2 is equalto 2 }}{{ 2 is eq 3 }}"
        "{{ 'a' is in 'abc' }}{{ 2 is ne 3 }}{{ 3 is gt 2 }}{{ 3 is lt 2 }}{{ 3 is ge 3 }}{{ 3 is le 2 }}{{ none is sameas none }}"
        "{{ 'abc' is lower }}{{ 'ABC' is upper }}{{ range is callable }}{{ u is not defined }}{{ i is not none }}"},
    {"name": "string_filters", "vars": {"s": "  Hello, World of  jinja  "}, "template":
        "[{{ s | trim }}][{{ s | upper }}][{{ s | lower }}][{{ s | title }}][{{ 'hELLO wORLD' | capitalize }}]"
        "[{{ s | replace('o', '0') }}][{{ s | replace('o', '0', 1) }}][{{ s | length }}][{{ s | count }}]"
        "[{{ 'xxhixx' | trim('x') }}][{{ s | string }}][{{ 42 | string }}][{{ '<a href=\"x\">&\\'' | e }}][{{ '<b>' | safe }}]"
        "[{{ 'a-b c(d' | title }}][{{ 'line1\nline2\n\nline4' | indent(2) }}][{{ 'l1\nl2' | indent(3, true) }}][{{ 'l1\n\nl3' | indent('> ', blank=true) }}]"
        "[{{ 'abc' | center(9) }}][{{ 'three word count' | wordcount }}][{{ '%s-%s' | format('a', 'b') }}]"},
    {"name": "string_methods", "vars": {"s": "\n  Hello World  \n"}, "template":
        "[{{ s.strip() }}][{{ s.lstrip() }}][{{ s.rstrip() }}][{{ s.strip('\n') }}][{{ 'xxhixx'.strip('x') }}]"
        "[{{ 'a,b,,c'.split(',') }}][{{ ' a  b c '.split() }}][{{ 'a,b,c'.split(',', 1) }}][{{ 'a,b,c'.rsplit(',', 1) }}]"
        "[{{ 'hello'.startswith('he') }}][{{ 'hello'.endswith(('x', 'lo')) }}][{{ 'hello'.replace('l', 'L') }}][{{ 'hello'.upper() }}]"
        "[{{ 'Hello'.lower() }}][{{ 'hello world'.title() }}][{{ 'hello'.capitalize() }}][{{ 'hello'.find('l') }}][{{ 'hello'.rfind('l') }}]"
        "[{{ 'hello'.count('l') }}][{{ '-'.join(['a', 'b']) }}][{{ '{} and {name}'.format(1, name='n') }}][{{ 'a\nb\r\nc'.splitlines() }}]"
        "[{{ '123'.isdigit() }}][{{ 'abc'.isalpha() }}][{{ ' '.isspace() }}][{{ '42'.zfill(5) }}][{{ 'ab'.ljust(4, '.') }}][{{ 'ab'.rjust(4) }}]"},
    {"name": "list_filters", "vars": {"xs": [3, 1, 2, 3, 1], "words": ["b", "A", "c", "a"], "people": [
        {"name": "Ann", "age": 31, "admin": True}, {"name": "bob", "age": 25, "admin": False}, {"name": "Cy", "age": 40}]},
     "template":
        "{{ xs | first }} {{ xs | last }} {{ xs | length }} {{ xs | sort }} {{ xs | sort(reverse=true) }} {{ xs | unique | list }} "
        "{{ xs | reverse | list }} {{ xs | join('-') }} {{ xs | sum }} {{ xs | min }} {{ xs | max }} {{ words | sort }} "
        "{{ words | sort(case_sensitive=true) }} {{ words | unique | list }} {{ words | max }}\n"
        "{{ people | map(attribute='name') | join(', ') }} {{ people | selectattr('admin') | map(attribute='name') | list }} "
        "{{ people | rejectattr('admin') | map(attribute='name') | list }} {{ people | selectattr('age', 'gt', 30) | list | length }} "
        "{{ people | sort(attribute='age') | map(attribute='name') | join }} {{ people | map(attribute='admin', default='n/a') | list }} "
        "{{ xs | select('odd') | list }} {{ xs | reject('odd') | list }} {{ words | map('upper') | list }} {{ [0, 1, '', 'x'] | select | list }} "
        "{{ people | join(', ', attribute='age') }} {{ people | sum(attribute='age') }} {{ 'abc' | list }} {{ 'abc' | reverse }}"},
    {"name": "dict_filters", "vars": {"d": {"b": 2, "a": 1, "C": 3}}, "template":
        "{% for k, v in d | items %}{{ k }}={{ v }};{% endfor %} {% for k, v in d.items() %}{{ k }}{{ v }}{% endfor %} "
        "{{ d.keys() | list }} {{ d.values() | list }} {{ d.get('a') }} {{ d.get('z', 'dflt') }} {{ d.get('z') }} "
        "{{ d | dictsort }} {{ d | dictsort(by='value', reverse=true) }} {{ d | length }} {{ d | list }} {{ d | first }}"},
    {"name": "conversions", "template":
        "{{ '42' | int }} {{ '4.7' | int }} {{ 'x' | int }} {{ 'x' | int(7) }} {{ 3.9 | int }} {{ '0x1A' | int(0, 16) }} "
        "{{ '2.5' | float }} {{ 'n' | float }} {{ 3 | float }} {{ -4.5 | abs }} {{ 2.5 | round }} {{ 3.5 | round }} "
        "{{ 2.675 | round(2) }} {{ 7 | round }} {{ 2.1 | round(0, 'ceil') }} {{ 2.9 | round(0, 'floor') }} {{ true | int }}"},
    {"name": "default_and_undefined", "vars": {"empty": "", "zero": 0, "d": {}}, "template":
        "[{{ missing }}][{{ missing | default('dflt') }}][{{ missing | d('d') }}][{{ empty | default('e') }}]"
        "[{{ empty | default('e', true) }}][{{ zero | default(5, boolean=true) }}][{{ d.x | default('dx') }}]"
        "[{% for x in missing %}never{% endfor %}][{{ missing | length }}][{{ missing | list }}][{{ missing ~ 'x' }}]"
        "[{{ missing is defined }}][{{ 'a' in missing }}][{{ missing | trim }}][{{ missing == missing }}][{{ not missing }}]"
        "[{% if missing %}t{% else %}f{% endif %}][{{ d.missing is not defined }}]"},
    {"name": "tojson", "vars": {"v": {"text": "Grüße \"quoted\" \\ back\nnew\ttab \u0001 é 😀", "n": [1, 2.5, -0.0, 1e20, None, True],
                                      "nested": {"empty_list": [], "empty_dict": {}, "z": 1, "a": 2}}}, "template":
        "{{ v | tojson }}\n{{ v | tojson(indent=2) }}\n{{ v.nested | tojson(sort_keys=true) }}\n"
        "{{ v.text | tojson(ensure_ascii=true) }}\n{{ v.n | tojson(separators=(',', ':')) }}\n{{ 'x' | tojson }} {{ 3 | tojson }} {{ none | tojson }}"},
    {"name": "namespace_and_globals", "template":
        "{% set ns = namespace(a=1) %}{% set ns.b = ns.a + 1 %}{{ ns.a }}{{ ns.b }} {{ range(3) | list }} {{ range(1, 10, 3) | list }} "
        "{{ range(5, 0, -2) | list }} {{ dict(x=1, y='z') }} {{ strftime_now('%Y-%m-%d %H:%M:%S|%d %b %Y|%A') }}"},
    {"name": "raise_exception", "template": "before{{ raise_exception('Only user and assistant roles are supported!') }}after"},
    {"name": "conditional_inline", "history": "multi", "template":
        "{% for m in messages %}{{ m.role | upper if m.role != 'system' else 'SYS' }}:{{ m.content | trim }}{{ '\n' if not loop.last }}{% endfor %}"},
    {"name": "type_error_concat", "template": "{{ 'a' + 1 }}"},
    {"name": "undefined_attribute_error", "template": "{{ missing.attr }}"},
    {"name": "unicode_strings", "vars": {"s": "Ünïcödé ß 日本語 🙂👍🏽"}, "template":
        "{{ s | upper }}|{{ s | lower }}|{{ s | length }}|{{ s[0] }}|{{ s[-1] }}|{{ s[::-1] }}|{{ s.split(' ') }}|{{ s | tojson }}|{{ '\\u00e9\\x41\\n' }}"},
    {"name": "loop_changed_batch_varargs", "template":
        "{% for x in [1, 1, 2, 2, 1] %}{{ loop.changed(x) }} {% endfor %}{{ [1, 2, 3, 4, 5] | batch(2) | list }} "
        "{{ [1, 2, 3] | batch(2, 'x') | list }}{% macro m() %}{{ varargs }}{{ kwargs }}{% endmacro %} {{ m(1, 2, a=3) }}"},
    {"name": "split_with_maxsplit", "template":
        "{{ '  a b  c '.split(None, 1) }} {{ '  a b  c '.rsplit(None, 1) }} {{ 'a  b'.split(' ') }} {{ ''.split() }} {{ ''.split(',') }}"},
    {"name": "whitespace_edges", "vars": {"x": 1}, "template":
        "a {%- if true %} b {% endif -%} c\n"
        "{% if true %}\n    indented\n{% endif %}\n    {%- if true %}x{% endif %}\n"
        "line1\n    {{ 'v' }}\n    {% if true %}\n    line2\n    {% endif %}\nend\n"
        "{%+ if true %}a{% endif %}  \n  {%+ if true %}b{% endif +%}\nc\n"
        "a{% if true -%}\n\n  b{%- endif %}\n"
        "{# comment #}\n{# c2 #}  \nx\n  {#- c -#}  \n y\n"
        "{% for i in range(2) %}\n  {{ i }}\n{% endfor %}\n"
        "{{- '\\n' if x -}}\n   text\n{{- '\\n' if not x }}\r\nwindows\r\n\n"},
    {"name": "dated_tool_prompt", "vars": {"bos_token": "<s>", "add_generation_prompt": True, "messages": [
        {"role": "system", "content": " Answer briefly. "}, {"role": "user", "content": "Weather in Oslo?"},
        {"role": "assistant", "content": "", "tool_calls": [{"function": {"name": "weather", "arguments": {"city": "Oslo"}}}]},
        {"role": "tool", "content": {"temp": -3, "sky": "snow"}}],
        "tools": [{"type": "function", "function": {"name": "weather", "description": "Current weather",
                   "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}]},
     "template": """{{- bos_token }}
{%- if not date_string is defined %}
    {%- set date_string = strftime_now("%d %b %Y") %}
{%- endif %}
{%- if messages[0].role == 'system' %}
    {%- set system_message = messages[0].content | trim %}
    {%- set messages = messages[1:] %}
{%- else %}
    {%- set system_message = "" %}
{%- endif %}
{{- "<|system|>\nToday: " + date_string + "\n" }}
{%- if tools is not none %}
    {{- "Tools:\n" }}
    {%- for t in tools %}
        {{- t | tojson(indent=4) }}
        {{- "\n\n" }}
    {%- endfor %}
{%- endif %}
{{- system_message }}
{%- for message in messages %}
    {%- if not (message.role == 'tool' or 'tool_calls' in message) %}
        {{- '<|' + message['role'] + '|>\n' + message['content'] | trim + '<|end|>' }}
    {%- elif 'tool_calls' in message %}
        {%- set call = message.tool_calls[0].function %}
        {{- '<|assistant|>{"name": "' + call.name + '", "parameters": ' }}
        {{- call.arguments | tojson }}
        {{- "}<|end|>" }}
    {%- else %}
        {{- "<|tool|>" }}
        {%- if message.content is mapping or message.content is iterable %}
            {{- message.content | tojson }}
        {%- else %}
            {{- message.content }}
        {%- endif %}
        {{- "<|end|>" }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|assistant|>\n' }}
{%- endif %}
"""},
    {"name": "alternating_roles_with_system_merge", "vars": {"bos_token": "<s>", "eos_token": "</s>", "messages": [
        {"role": "system", "content": "S"}, {"role": "user", "content": " u "}, {"role": "assistant", "content": "a"},
        {"role": "user", "content": "v"}]}, "template":
        "{% if messages[0]['role'] == 'system' %}{% set loop_messages = messages[1:] %}{% set system_message = messages[0]['content'] %}"
        "{% else %}{% set loop_messages = messages %}{% set system_message = false %}{% endif %}"
        "{% for message in loop_messages %}{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}"
        "{{ raise_exception('Conversation roles must alternate') }}{% endif %}"
        "{% if loop.index0 == 0 and system_message != false %}{% set content = '<<SYS>>\n' + system_message + '\n<</SYS>>\n\n' + message['content'] %}"
        "{% else %}{% set content = message['content'] %}{% endif %}"
        "{% if message['role'] == 'user' %}{{ bos_token + '[INST] ' + content.strip() + ' [/INST]' }}"
        "{% elif message['role'] == 'assistant' %}{{ ' ' + content.strip() + ' ' + eos_token }}{% endif %}{% endfor %}"},
    {"name": "content_parts", "vars": {"messages": [
        {"role": "user", "content": [{"type": "text", "text": "A"}, {"type": "image"}, {"type": "text", "text": "B"}]},
        {"role": "user", "content": "C"}]}, "template":
        "{%- for message in messages -%}{%- if message.content is string -%}{{ message.content }}{%- else -%}"
        "{%- for part in message.content | selectattr('type', 'equalto', 'text') -%}{{ part.text }}{{ '|' if not loop.last }}"
        "{%- endfor -%}{%- endif -%};{%- endfor -%}"
        "{{ messages | map(attribute='content') | select('string') | list }}"},
    {"name": "python_number_and_title_rules", "template":
        "{{ 0.1 is odd }} {{ 3.0 is odd }} {{ -3 is odd }} {{ 1.5 is even }} {{ -4 is even }} {{ 7.5 is divisibleby 2.5 }} "
        "{{ \"x,y 1a they're\".title() }} {{ \"x,y 1a they're\" | title }} {{ '%.3f|%5.1f|%e' % (2.0, -0.25, 12345.678) }}"},
    {"name": "undefined_to_int_error", "template": "{{ missing | int }}"},
    {"name": "undefined_dictsort_error", "template": "{{ missing | dictsort }}"},
]
