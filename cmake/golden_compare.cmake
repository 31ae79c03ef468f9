# The golden harness's comparison, shared by every golden test of the
# project: the runner's reports (golden_check.cmake, from race_golden_test in
# Golden.cmake) and the end-to-end rows (e2e/run_row.cmake). Included by
# those scripts, which run under `cmake -P`; they run the program their own
# way and hand its outputs here.
#
#   golden_expect(<label> <actual text> <golden file>
#                 [OPTIONAL] [RULES <set>...] [LITERAL <from> <to>...]
#                 [REPLACE <regex> <replacement>...])
#
# normalises the actual text and the golden file's text alike and compares
# them. On a mismatch it prints a line diff and sets GOLDEN_FAILED in the
# caller's scope. An empty <golden file> means the text must be empty. A
# missing golden file is a failure, unless OPTIONAL: then it stands for an
# empty text. With RACE_GOLDEN_UPDATE=1 in the environment
# the normalised actual text is first written into the golden file (for an
# OPTIONAL one only when it exists or the text is not empty); review the
# diff before committing.
#
# The normalisers, in this order, so that goldens hold no run-dependent
# detail:
#   - "\r\n" becomes "\n";
#   - RULES wine_loader_line: glibc's loader assertion in _dl_fini, which a
#     Wine process can write as it ends (see e2e/run_row.cmake), is dropped;
#   - each LITERAL pair, the text <from> (not a regular expression) replaced
#     by <to>, for paths of the run;
#   - RULES all_backslashes: every doubled backslash, then every backslash,
#     becomes "/" (Windows paths, also as escaped in JSON); or RULES
#     report_backslashes: only those of the path after "panicked at " and
#     after "; path: ", for outputs whose quoted texts hold backslashes of
#     their own;
#   - always: "finished in <N.NN>s" becomes "finished in <T>s"; a failure
#     report's thread id " (<digits>) panicked at " becomes " (<TID>)
#     panicked at " however the thread's name around it is quoted; and
#     "panicked at <file>:<line>:<col>:" becomes "panicked at <file>:<L>:<C>:";
#   - RULES report_times: JSON "exec_time": <number> becomes "exec_time":
#     "<T>", XML time="<number>" becomes time="<T>", a per-test time
#     "<N.NNNs>" becomes "<T>";
#   - RULES race_run: what differs between runs of the race program: home
#     names (.tmpXXXXXX), the process id and clock reading in agent names and
#     tokens, the times of a timeline (<T> ms) and of its summary line, and
#     the size of a hook check's output that holds the token; the events and
#     the summary's line of waits that stalls of the machine extended are
#     dropped;
#   - each REPLACE pair, a CMake regular expression and its replacement (\1
#     and so on refer to groups), in the given order. Neither may hold ';'
#     (so not "&apos;" either).
include_guard(GLOBAL)

function(golden_normalise out text)
  cmake_parse_arguments(PARSE_ARGV 2 N "" "" "RULES;LITERAL;REPLACE")
  string(REPLACE "\r\n" "\n" text "${text}")
  if("wine_loader_line" IN_LIST N_RULES)
    string(REGEX REPLACE
           "Inconsistency detected by ld\\.so: dl-fini\\.c: [0-9]+: _dl_fini: [^\n]*\n" ""
           text "${text}")
  endif()
  set(pairs ${N_LITERAL})
  while(pairs)
    list(POP_FRONT pairs from to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endwhile()
  if("all_backslashes" IN_LIST N_RULES)
    # A doubled backslash is one escaped in JSON or C text: one separator too.
    string(REPLACE "\\\\" "/" text "${text}")
    string(REPLACE "\\" "/" text "${text}")
  endif()
  if("report_backslashes" IN_LIST N_RULES)
    # Windows separators in the source path of a report and in the path that
    # an error names.
    foreach(lead "panicked at " "; path: ")
      while(text MATCHES "${lead}[^\n\\\\]*\\\\")
        string(REGEX REPLACE "(${lead}[^\n\\\\]*)\\\\" "\\1/" text "${text}")
      endwhile()
    endforeach()
  endif()
  string(REGEX REPLACE "finished in [0-9]+\\.[0-9]+s" "finished in <T>s" text "${text}")
  # Any quoting of the name ("'" or XML's "&apos;"): only the id changes.
  string(REGEX REPLACE " \\([0-9]+\\) panicked at " " (<TID>) panicked at " text "${text}")
  string(REGEX REPLACE "panicked at ([^\n]*):[0-9]+:[0-9]+:" "panicked at \\1:<L>:<C>:"
         text "${text}")
  if("report_times" IN_LIST N_RULES)
    string(REGEX REPLACE "\"exec_time\": *[-+.eE0-9]+" "\"exec_time\": \"<T>\"" text "${text}")
    string(REGEX REPLACE " time=\"[-+.eE0-9]+\"" " time=\"<T>\"" text "${text}")
    string(REGEX REPLACE "<[0-9]+\\.[0-9]+s>" "<T>" text "${text}")
  endif()
  if("race_run" IN_LIST N_RULES)
    string(REGEX REPLACE "\\.tmp[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]"
           ".tmpXXXXXX" text "${text}")
    string(REGEX REPLACE "(stream_hook_race|RACE_TOKEN_body)_[0-9]+_[0-9]+" "\\1_<PID>_<NANOS>"
           text "${text}")
    # The times of a timeline, and their column's width, which grows with them.
    string(REGEX REPLACE "\n +-?[0-9]+\\.[0-9] ms  " "\n  <T> ms  " text "${text}")
    string(REGEX REPLACE "started [0-9]+\\.[0-9] ms (after|before) the listener"
           "started <T> ms \\1 the listener" text "${text}")
    # A wait that a stall of the machine extended, and the summary's count of
    # them: the machine's, not the program's contract.
    string(REGEX REPLACE "\n  <T> ms  stall: [^\n]*" "" text "${text}")
    string(REGEX REPLACE "\n +waits extended for stalls of the program: [^\n]*" "" text
           "${text}")
    # What a hook check that delivered printed holds the token, whose length
    # varies with the process id and the clock.
    string(REGEX REPLACE "[0-9]+ bytes printed, marker in it" "<N> bytes printed, marker in it"
           text "${text}")
  endif()
  set(pairs ${N_REPLACE})
  while(pairs)
    list(POP_FRONT pairs regex replacement)
    string(REGEX REPLACE "${regex}" "${replacement}" text "${text}")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Prints a line diff of `expected` and `actual`: the common prefix and suffix
# are skipped and the differing middle is shown as "-" and "+" lines.
function(golden_diff label expected actual)
  # Lines are compared as list items; protect the characters that lists and
  # brackets treat specially.
  foreach(var expected actual)
    string(REPLACE "\\" "<BS>" t "${${var}}")
    string(REPLACE ";" "<SC>" t "${t}")
    string(REPLACE "[" "<LB>" t "${t}")
    string(REPLACE "]" "<RB>" t "${t}")
    string(REPLACE "\n" ";" t "${t}")
    set(${var}_lines "${t}")
  endforeach()
  list(LENGTH expected_lines ne)
  list(LENGTH actual_lines na)
  set(first 0)
  while(first LESS ne AND first LESS na)
    list(GET expected_lines ${first} e)
    list(GET actual_lines ${first} a)
    if(NOT e STREQUAL a)
      break()
    endif()
    math(EXPR first "${first} + 1")
  endwhile()
  set(tail 0)
  while(1)
    math(EXPR ie "${ne} - 1 - ${tail}")
    math(EXPR ia "${na} - 1 - ${tail}")
    if(ie LESS first OR ia LESS first)
      break()
    endif()
    list(GET expected_lines ${ie} e)
    list(GET actual_lines ${ia} a)
    if(NOT e STREQUAL a)
      break()
    endif()
    math(EXPR tail "${tail} + 1")
  endwhile()
  math(EXPR line "${first} + 1")
  set(report "${label} differs from line ${line} (- golden, + actual):\n")
  math(EXPR last_e "${ne} - ${tail} - 1")
  math(EXPR last_a "${na} - ${tail} - 1")
  if(first GREATER 0)
    math(EXPR before "${first} - 1")
    list(GET expected_lines ${before} e)
    string(APPEND report "  ${e}\n")
  endif()
  if(NOT last_e LESS first)
    foreach(i RANGE ${first} ${last_e})
      list(GET expected_lines ${i} e)
      string(APPEND report "- ${e}\n")
    endforeach()
  endif()
  if(NOT last_a LESS first)
    foreach(i RANGE ${first} ${last_a})
      list(GET actual_lines ${i} a)
      string(APPEND report "+ ${a}\n")
    endforeach()
  endif()
  string(REPLACE "<SC>" ";" report "${report}")
  string(REPLACE "<LB>" "[" report "${report}")
  string(REPLACE "<RB>" "]" report "${report}")
  string(REPLACE "<BS>" "\\" report "${report}")
  # Control characters (colour sequences) are made visible.
  string(ASCII 27 esc)
  string(REPLACE "${esc}" "\\e" report "${report}")
  message("${report}")
endfunction()

function(golden_expect label actual golden)
  cmake_parse_arguments(PARSE_ARGV 3 G "OPTIONAL" "" "RULES;LITERAL;REPLACE")
  set(normalisers RULES ${G_RULES} LITERAL ${G_LITERAL} REPLACE ${G_REPLACE})
  golden_normalise(actual "${actual}" ${normalisers})
  if(NOT golden STREQUAL "" AND DEFINED ENV{RACE_GOLDEN_UPDATE}
     AND "$ENV{RACE_GOLDEN_UPDATE}" STREQUAL "1"
     AND (NOT G_OPTIONAL OR EXISTS "${golden}" OR NOT actual STREQUAL ""))
    file(WRITE "${golden}" "${actual}")
    message("golden file updated: ${golden}")
  endif()
  set(expected "")
  if(golden STREQUAL "")
    set(golden "must be empty")
  elseif(EXISTS "${golden}")
    file(READ "${golden}" expected)
  elseif(NOT G_OPTIONAL)
    message("golden file missing: ${golden}")
    set(GOLDEN_FAILED ON PARENT_SCOPE)
    return()
  endif()
  golden_normalise(expected "${expected}" ${normalisers})
  if(NOT expected STREQUAL actual)
    golden_diff("${label} (${golden})" "${expected}" "${actual}")
    set(GOLDEN_FAILED ON PARENT_SCOPE)
  endif()
endfunction()
