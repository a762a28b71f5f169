-- A learner's session in headless Neovim with contrib/nvim/quarnls.lua:
-- open a program with an error, fix it, go to a definition, rename a name.
-- What Neovim received and did is written as JSON to $RESULT; every wait is
-- bounded, so a server that does not answer shows as a missing field.
local result = {}
local function finish()
  local file = io.open(os.getenv('RESULT'), 'w')
  file:write(vim.fn.json_encode(result))
  file:close()
  vim.cmd('qall!')
end
local ok, err = pcall(function()
  dofile(os.getenv('CONFIG'))
  vim.cmd('edit ' .. vim.fn.fnameescape(os.getenv('SOURCE')))
  local buf = vim.api.nvim_get_current_buf()
  result.filetype = vim.bo.filetype

  -- The error, as Neovim's diagnostics hold it.
  vim.wait(20000, function() return #vim.diagnostic.get(buf) > 0 end, 20)
  result.diagnostics = {}
  for _, d in ipairs(vim.diagnostic.get(buf)) do
    table.insert(result.diagnostics, { lnum = d.lnum, col = d.col, end_col = d.end_col, message = d.message })
  end

  -- The learner fixes line 10; the diagnostics go.
  vim.api.nvim_buf_set_lines(buf, 9, 10, false, { '  count := count + 1' })
  result.cleared = vim.wait(20000, function() return #vim.diagnostic.get(buf) == 0 end, 20)

  -- Go to the definition of bump from its call on line 9.
  vim.api.nvim_win_set_cursor(0, { 9, 8 })
  vim.lsp.buf.definition()
  vim.wait(20000, function() return vim.api.nvim_win_get_cursor(0)[1] ~= 9 end, 20)
  result.definition = vim.api.nvim_win_get_cursor(0)

  -- Rename bump's own count, on line 5, to inner.
  vim.api.nvim_win_set_cursor(0, { 5, 3 })
  vim.lsp.buf.rename('inner')
  vim.wait(20000, function() return vim.api.nvim_buf_get_lines(buf, 2, 3, false)[1] ~= '  var count;' end, 20)
  result.lines = vim.api.nvim_buf_get_lines(buf, 0, -1, false)
end)
if not ok then result.failure = tostring(err) end
finish()
