" Vim syntax file for PL/0 sources (.pl0) as our scanner reads them:
" reserved words in lower case only, (* ... *) comments that do not nest,
" strings in single quotes with '' for a quote, unsigned decimal numbers.

if exists("b:current_syntax")
  finish
endif

" Reserved words are matched byte for byte: Begin is no keyword. A word is
" made of letters and digits only, as the scanner reads a name: "_" ends
" it, so end_x is the word end, a wrong character and the name x.
syn case match
syn iskeyword @,48-57

syn keyword pl0Statement  begin end if then else while do call
syn keyword pl0IO         read write writeln
syn keyword pl0Declare    const var procedure
syn keyword pl0Operator   odd

syn match   pl0Number     "\<\d\+\>"
syn match   pl0Symbol     ":=\|<=\|>=\|[-+*/=#<>]"

" A string may not run past its line; '' stands for one quote inside.
syn region  pl0String     start=+'+ skip=+''+ end=+'+ end=+$+ oneline contains=pl0Quote
syn match   pl0Quote      +''+ contained

syn region  pl0Comment    start="(\*" end="\*)" contains=pl0Todo,@Spell
syn keyword pl0Todo       TODO FIXME XXX contained

" Characters the scanner rejects: capitals where no name has begun (only
" the B of Begin, all of BEGIN), every "_", and anything outside the
" language's character set.
syn match   pl0Error      "\%(^\|[^a-zA-Z0-9]\)\@<=[A-Z]\+"
syn match   pl0Error      "_"
syn match   pl0Error      "[!?$%&@\[\]{}|\\^`~\"]"

hi def link pl0Statement  Statement
hi def link pl0IO         Function
hi def link pl0Declare    Type
hi def link pl0Operator   Operator
hi def link pl0Symbol     Operator
hi def link pl0Number     Number
hi def link pl0String     String
hi def link pl0Quote      SpecialChar
hi def link pl0Comment    Comment
hi def link pl0Todo       Todo
hi def link pl0Error      Error

let b:current_syntax = "pl0"
