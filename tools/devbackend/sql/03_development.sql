-- Seeding for the development stack; only its administrator calls these.
create schema pelto_dev;

-- An account with a confirmed address and a password, as if it had signed up on the phone.
create function pelto_dev.seed_account(target_email text, target_password text) returns uuid
    language sql volatile set search_path = public, extensions, pg_temp
as $$
    insert into auth.users (email, encrypted_password, email_confirmed_at, raw_user_meta_data)
    values (lower(target_email), crypt(target_password, gen_salt('bf')), now(),
            jsonb_build_object('email', lower(target_email), 'email_verified', true, 'phone_verified', false))
    returning id
$$;

create function pelto_dev.seed_room(target_host uuid, target_name text) returns uuid
    language sql volatile set search_path = public, extensions, pg_temp
as $$
    insert into public.rooms (host_user_id, name) values (target_host, target_name) returning id
$$;
