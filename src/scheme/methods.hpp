// The method table: one row per method of ActionHandler, read by the module
// body (names, code objects, annotations), by binding (parameters, messages,
// the line of its failures), by the method objects (their entry) and by
// traceback entries (the function name).  It is a constant expression, so
// that binding compiles with each method's parameters known.
#pragma once

namespace scheme {

// The entries that bind a call and run the operation (binding.cpp).
template <Method M>
PyObject *entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                PyObject *kwnames) noexcept;

// A method's bare name, its qualified name and the function name of its
// traceback entries, from one spelling of the name.
#define SCHEME_METHOD_NAMES(name) \
    #name, "ActionHandler." #name, "scheme.actionhandler.ActionHandler." #name

// In the order of `Method`.
inline constexpr MethodRow kMethods[kMethodCount] = {
    {
        SCHEME_METHOD_NAMES(delete),
        entry<Method::Delete>,
        9,
        3,
        {&State::patterns, &State::flags, &State::regex, &State::new_flags,
         &State::flag, &State::match, &State::pattern},
        {{&State::patterns, &State::ann_list_str},
         {&State::flags, &State::ann_list_str},
         {&State::regex, &State::ann_bool},
         {&State::return_key, &State::ann_list_str}},
    },
    {
        SCHEME_METHOD_NAMES(add),
        entry<Method::Add>,
        27,
        2,
        {&State::patterns, &State::flags, &State::opt_name},
        {{&State::patterns, &State::ann_list_str},
         {&State::flags, &State::ann_list_str},
         {&State::return_key, &State::ann_list_str}},
    },
    {
        SCHEME_METHOD_NAMES(replace),
        entry<Method::Replace>,
        40,
        2,
        {&State::rules, &State::flags, &State::new_flags, &State::flag,
         &State::modified, &State::rule, &State::pattern, &State::replacement,
         &State::regex},
        {{&State::rules, &State::ann_list_dict},
         {&State::flags, &State::ann_list_str},
         {&State::return_key, &State::ann_list_str}},
    },
};

#undef SCHEME_METHOD_NAMES

}  // namespace scheme
