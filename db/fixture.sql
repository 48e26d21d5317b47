-- A small tag catalogue for tests; tests insert the samples they need.
INSERT INTO public.tag_info (tag_id, tag_name, description, is_deleted) VALUES
    (1, 'FIC101.PV', '{"desc": "Feed flow", "unit": "m3/h"}', false),
    (2, 'TIC102.PV', '{"desc": "Reactor temperature", "unit": "degC"}', false),
    (3, 'PIC103.PV', '{"desc": "反应器压力", "unit": "kPa"}', false),
    (4, 'LIC104.PV', '{"unit": "%"}', false),
    (5, 'OLD105.PV', '{"desc": "Retired sensor"}', true),
    (6, 'AI106.PV', NULL, false),
    (7, 'Flow (A)', '{"desc": "Flow A"}', false),
    (8, 'Flow (B)', '{"desc": "Flow B"}', false),
    (9, NULL, '{"desc": "No name"}', false),
    (10, 'NOFLAG.PV', '{"desc": "Flag unset"}', NULL);
