-- ardour7-lua ardour-record.lua DIR CLASS_ID NAME VENDOR PRESET_ID SECONDS
-- Puts the plug-in on a track of a new session, records that track's output
-- onto a second track while the transport rolls, then exports the take to WAV.
-- The recording is armed only once the transport rolls: starting the
-- transport fades a track's output in, which is the host's doing, not ours.
-- Exit 77: the host itself can not run here.
local dir, classId, wantName, wantVendor, presetId, seconds = arg[1], arg[2], arg[3], arg[4], arg[5], tonumber(arg[6])
local NoGroup = PBD.GroupControlDisposition.NoGroup
local UI = ARDOUR.TransportRequestSource.TRS_UI

local function fail(message)
  print("ardour-record: " .. message)
  close_session()
  os.exit(1)
end

if not AudioEngine:set_backend("None (Dummy)", "", "") then
  print("ardour-record: the Dummy backend does not start")
  os.exit(77)
end
if not create_session(dir .. "/session", "session", 48000) then
  print("ardour-record: no session can be created in " .. dir)
  os.exit(77)
end

local found
for p in ARDOUR.LuaAPI.list_plugins():iter() do
  if p.type == ARDOUR.PluginType.VST3 and p.unique_id == classId then found = p end
end
if not found then fail("Ardour lists no VST3 with class id " .. classId) end
if found.name ~= wantName or found.creator ~= wantVendor then
  fail(string.format("class %s is \"%s\" by \"%s\"", classId, found.name, found.creator))
end

local function newTrack(name)
  local list = Session:new_audio_track(2, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  if list:size() ~= 1 then fail("no track " .. name) end
  return list:front()
end
local monitor = newTrack("Monitor")
local capture = newTrack("Capture")

local plugin = ARDOUR.LuaAPI.new_plugin(Session, classId, ARDOUR.PluginType.VST3, "")
if plugin:isnil() then fail("the plug-in does not instantiate") end
if monitor:add_processor_by_index(plugin, 0, nil, true) ~= 0 then fail("the plug-in does not go on the track") end
monitor:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, NoGroup)

-- Only the plug-in's output reaches the capture track, and nothing else the master.
monitor:output():disconnect_all(nil)
capture:input():disconnect_all(nil)
for c = 0, 1 do
  if monitor:output():audio(c):connect(capture:input():audio(c):name()) ~= 0 then fail("ports do not connect") end
end
capture:rec_enable_control():set_value(1, NoGroup)

Session:goto_start()
Session:request_roll(UI)
ARDOUR.LuaAPI.usleep(1000000)
Session:maybe_enable_record(false)
ARDOUR.LuaAPI.usleep(math.floor(seconds * 1000000))
Session:request_stop(false, false, UI)
ARDOUR.LuaAPI.usleep(500000)
capture:rec_enable_control():set_value(0, NoGroup)
-- The export plays the take back: nothing live may reach the capture track.
capture:input():disconnect_all(nil)

local take, takes = nil, 0
for region in capture:playlist():region_list():iter() do take, takes = region, takes + 1 end
if takes ~= 1 then fail("the capture track holds " .. takes .. " takes") end
local from, length = take:position():samples(), take:length():samples()
-- A region's default fades would shape the export's first and last samples.
take:to_audioregion():set_fade_in_active(false)
take:to_audioregion():set_fade_out_active(false)
print(string.format("ardour-record: take of %d frames at %d", length, from))

local export = Session:simple_export()
export:set_name("take")
export:set_folder(dir .. "/export")
-- From the session start: Ardour fades its output in when an export starts,
-- which must fall on the silence before the take.
export:set_range(0, from + length)
if not export:set_preset(presetId) then fail("no export preset " .. presetId) end
if not export:check_outputs() then fail("nothing to export") end
if not export:run_export() then fail("the export fails") end

close_session()
