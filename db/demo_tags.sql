-- The demo tag catalogue: ids 184..599, named like the instruments of a plant.
INSERT INTO public.tag_info (tag_id, tag_name, description, is_deleted)
SELECT id,
       (ARRAY['FIC', 'TIC', 'PIC', 'LIC', 'AI', 'FI', 'TI', 'XV'])[id % 8 + 1] || (1000 + id)::text || '.PV',
       CASE WHEN id % 5 = 0 THEN
           jsonb_build_object('desc', (ARRAY['进料流量', '反应器温度', '塔顶压力', '储罐液位', '氧含量分析',
                                             '冷却水流量', '换热器出口温度', '阀门位置'])[id % 8 + 1] || ' ' || id,
                              'unit', (ARRAY['m3/h', '℃', 'kPa', '%', '%', 'm3/h', '℃', '%'])[id % 8 + 1])
       ELSE
           jsonb_build_object('desc', (ARRAY['Feed flow', 'Reactor temperature', 'Column top pressure',
                                             'Tank level', 'Oxygen analyser', 'Cooling water flow',
                                             'Exchanger outlet temperature', 'Valve position'])[id % 8 + 1]
                                      || ' unit ' || (id / 8),
                              'unit', (ARRAY['m3/h', 'degC', 'kPa', '%', '%', 'm3/h', 'degC', '%'])[id % 8 + 1])
       END,
       false
FROM generate_series(184, 599) AS id;

-- A few retired instruments stay in the catalogue, marked deleted.
INSERT INTO public.tag_info (tag_id, tag_name, description, is_deleted)
SELECT id, 'OLD' || id || '.PV', jsonb_build_object('desc', 'Retired instrument ' || id), true
FROM generate_series(600, 603) AS id;
