-- A learner's session in headless Neovim with contrib/nvim/quarnls.lua:
-- open a program with an error, fix it, go to a definition, ask what names
-- are, complete one, list a name's references, rename a name.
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

  -- Hover: what each name is, from Neovim's floating window.
  local hovers = {
    { name = 'count', at = { 8, 2 } },       -- the main block's count
    { name = 'bump', at = { 9, 8 } },        -- the procedure, at its call
    { name = 'bump count', at = { 5, 3 } },  -- bump's own count
  }
  result.hovers = {}
  for _, case in ipairs(hovers) do
    vim.api.nvim_win_set_cursor(0, case.at)
    local before = vim.api.nvim_get_current_win()
    vim.lsp.buf.hover()
    local float
    vim.wait(20000, function()
      for _, w in ipairs(vim.api.nvim_list_wins()) do
        if vim.api.nvim_win_get_config(w).relative ~= '' then float = w return true end
      end
      return false
    end, 20)
    if float then
      result.hovers[case.name] = vim.api.nvim_buf_get_lines(vim.api.nvim_win_get_buf(float), 0, -1, false)
      vim.api.nvim_win_close(float, true)
    end
    vim.api.nvim_set_current_win(before)
  end

  -- Completion: what Neovim's menu would offer, from its own conversion of
  -- the server's list.
  local completions = {
    { name = 'expression', at = { 10, 11 } },  -- "count := |count + 1"
    { name = 'call', at = { 9, 7 } },          -- "call |bump"
    { name = 'statement', at = { 5, 2 } },     -- "|count := 1" in bump
  }
  result.completions = {}
  for _, case in ipairs(completions) do
    vim.api.nvim_win_set_cursor(0, case.at)
    local answers = vim.lsp.buf_request_sync(buf, 'textDocument/completion', vim.lsp.util.make_position_params(), 20000)
    local offered = {}
    for _, answer in pairs(answers or {}) do
      for _, item in ipairs(vim.lsp.util.text_document_completion_list_to_complete_items(answer.result, '')) do
        table.insert(offered, item.word .. ' ' .. item.kind)
      end
    end
    result.completions[case.name] = offered
  end

  -- References of the main block's count, into the quickfix list.
  vim.api.nvim_win_set_cursor(0, { 8, 2 })
  local source = vim.api.nvim_get_current_win()
  vim.lsp.buf.references()
  vim.wait(20000, function() return #vim.fn.getqflist() > 0 end, 20)
  result.references = {}
  for _, item in ipairs(vim.fn.getqflist()) do table.insert(result.references, { item.lnum, item.col }) end
  vim.cmd('cclose')
  vim.api.nvim_set_current_win(source)

  -- Rename bump's own count, on line 5, to inner.
  vim.api.nvim_win_set_cursor(0, { 5, 3 })
  vim.lsp.buf.rename('inner')
  vim.wait(20000, function() return vim.api.nvim_buf_get_lines(buf, 2, 3, false)[1] ~= '  var count;' end, 20)
  result.lines = vim.api.nvim_buf_get_lines(buf, 0, -1, false)
end)
if not ok then result.failure = tostring(err) end
finish()
