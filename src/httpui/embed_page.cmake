# Turns the console page into a C++ source: the page's bytes as a char array, and a
# Content-Security-Policy that admits exactly the page's one inline <script> and one inline
# <style> block by their SHA-256 hashes (and nothing from another origin).
#
# Run as: cmake -DPAGE=<console.html> -DOUT=<console_page.cpp> -P embed_page.cmake
# Fails when the page does not hold exactly one <script> and one <style> block, since the
# policy would then block part of the page.

if(NOT PAGE OR NOT OUT)
  message(FATAL_ERROR "embed_page.cmake needs -DPAGE=... and -DOUT=...")
endif()

file(READ "${PAGE}" page)

# The text between the only `open` tag and its `close` tag.
function(only_block open close out_var)
  string(FIND "${page}" "${open}" first)
  string(FIND "${page}" "${open}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "${PAGE}: needs exactly one ${open} block")
  endif()
  string(LENGTH "${open}" open_len)
  math(EXPR begin "${first} + ${open_len}")
  string(FIND "${page}" "${close}" end)
  if(end LESS begin)
    message(FATAL_ERROR "${PAGE}: ${open} is not closed by ${close}")
  endif()
  math(EXPR len "${end} - ${begin}")
  string(SUBSTRING "${page}" ${begin} ${len} block)
  set(${out_var} "${block}" PARENT_SCOPE)
endfunction()

# base64 of the 32 bytes that a SHA-256 hex digest spells.
function(hex_to_base64 hex out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" hex_len)
  set(result "")
  set(pos 0)
  while(pos LESS hex_len)
    math(EXPR left "${hex_len} - ${pos}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${pos} ${take} group)
    # Pad the group to three bytes; the padding's characters become "=".
    set(pad "")
    if(take EQUAL 4)
      set(group "${group}00")
      set(pad "=")
    elseif(take EQUAL 2)
      set(group "${group}0000")
      set(pad "==")
    endif()
    math(EXPR value "0x${group}")
    set(chars "")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 c)
      string(APPEND chars "${c}")
    endforeach()
    if(pad STREQUAL "=")
      string(SUBSTRING "${chars}" 0 3 chars)
    elseif(pad STREQUAL "==")
      string(SUBSTRING "${chars}" 0 2 chars)
    endif()
    string(APPEND result "${chars}${pad}")
    math(EXPR pos "${pos} + ${take}")
  endwhile()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

only_block("<script>" "</script>" script)
only_block("<style>" "</style>" style)
string(SHA256 script_hex "${script}")
string(SHA256 style_hex "${style}")
hex_to_base64("${script_hex}" script_hash)
hex_to_base64("${style_hex}" style_hash)

set(csp "default-src 'none'; script-src 'sha256-${script_hash}'; style-src 'sha256-${style_hash}'; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

file(READ "${PAGE}" bytes HEX)
string(LENGTH "${bytes}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," array "${bytes}")
# Forty bytes to a line keeps the generated file readable in a diff tool.
string(REGEX REPLACE "(('[^']+',){40})" "\\1\n    " array "${array}")

set(source "// Generated from web/console.html by src/httpui/embed_page.cmake; do not edit.
#include <cstddef>

namespace httpui {

extern const char kConsolePage[];
extern const std::size_t kConsolePageSize;
extern const char kConsolePolicy[];

const char kConsolePage[] = {
    ${array}'\\0'};
const std::size_t kConsolePageSize = ${size};
const char kConsolePolicy[] = \"${csp}\";

}  // namespace httpui
")

# Rewritten only when it changes, so an unchanged page rebuilds nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL source)
  file(WRITE "${OUT}" "${source}")
endif()
