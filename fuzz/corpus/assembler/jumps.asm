x: jmp y
 db 200 dup (0)
y: je x
 end
