# The twelve continuous recorders: one routine, built with these flavours. The same rows make
# the recorders (recorders/CMakeLists.txt) and their rows of the table of the toolkit's programs
# (formats/program_rows.hpp.in), which every reader of a program's facts asks. The output name
# is one of formats::names (formats/names.hpp): raw_text is LABEL_raw_COUNT.txt, raw_sparse
# LABEL_raw_COUNT.bin, raw_dense LABEL_raw_d_COUNT.bin, and cds_* the same with "cds".
#   program                   eat       cut      writer          output name
set(PIXDAQ_CONTINUOUS_RECORDERS
  "grab_plain_tagged_text     tolerant  -        push            raw_text"
  "grab_plain_tagged_sparse   tolerant  -        sparse::pushs   raw_sparse"
  "grab_plain_tagged_dense    tolerant  -        dense::pushs    raw_dense"
  "grab_plain_strict_text     strict    -        push            raw_text"
  "grab_plain_strict_sparse   strict    -        sparse::pushs   raw_sparse"
  "grab_plain_strict_dense    strict    -        dense::pushs    raw_dense"
  "grab_delta_tagged_text     tolerant  clamped  push            cds_text"
  "grab_delta_tagged_sparse   tolerant  clamped  sparse::pushs   cds_sparse"
  "grab_delta_tagged_dense    tolerant  clamped  dense::pushs    cds_dense"
  "grab_delta_strict_text     strict    plain    push            cds_text"
  "grab_delta_strict_sparse   strict    plain    sparse::pushs   cds_sparse"
  "grab_delta_strict_dense    strict    plain    dense::pushs    cds_dense")
