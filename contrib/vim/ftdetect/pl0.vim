" PL/0 sources of the quarn toolchain end in .pl0.
autocmd BufRead,BufNewFile *.pl0 setfiletype pl0
